// Which answers under a download token spend it, and when.

#include "server/token_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "fake_response_writer.h"

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Records, for each piece of a sent file, whether the token was still valid
// when the piece went out.
class RecordingWriter : public testing::FakeResponseWriter {
 public:
  RecordingWriter(TokenManager& tokens, std::string token, std::string name)
      : tokens_(tokens), token_(std::move(token)), name_(std::move(name)) {}
  Status SendFile(int fd, int64_t offset, int64_t count) override {
    validAtPiece.push_back(tokens_.ValidateToken(token_, name_));
    return FakeResponseWriter::SendFile(fd, offset, count);
  }
  std::vector<bool> validAtPiece;

 private:
  TokenManager& tokens_;
  std::string token_, name_;
};

struct Clock {
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  TokenManager::Clock Fn() {
    return [this] { return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns.load()))); };
  }
};

TEST(TokenUse, OnlyRangesAndNotModifiedLeaveTheTokenValid) {
  struct Case {
    std::string label;
    int status;
    int64_t fileBytes;  // sent with SendFile; 0: a buffered body instead
    std::vector<bool> validAtPiece;
    bool validAfter;
  };
  const std::vector<Case> cases = {
      // The whole file: gone before its last byte leaves.
      {"whole file", 200, 1000, {true, false}, false},
      {"whole one-byte file", 200, 1, {false}, false},
      {"byte range", 206, 1000, {true}, true},
      {"one-byte range", 206, 1, {true}, true},
      {"range head without body", 206, -1, {}, true},
      {"not modified", 304, -1, {}, true},  // a cache confirming a range it holds
      {"unsatisfiable range", 416, 0, {}, false},
      {"missing file", 404, 0, {}, false},
  };
  Clock clock;
  auto tokens = NewTokenManager(300s, clock.Fn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = tokens->GenerateToken("v.mp4");
    ASSERT_TRUE(t);
    RecordingWriter rw(*tokens, t->Token, "v.mp4");
    {
      TokenUse w(rw, *tokens, t->Token);
      w.WriteHeader(c.status);
      if (c.fileBytes > 0)
        ASSERT_TRUE(w.SendFile(3, 0, c.fileBytes));
      else if (c.fileBytes == 0)
        ASSERT_TRUE(w.Write("{}"));
    }
    EXPECT_EQ(rw.validAtPiece, c.validAtPiece);
    EXPECT_EQ(rw.sentFileBytes, std::max<int64_t>(c.fileBytes, 0));
    EXPECT_EQ(tokens->ValidateToken(t->Token, "v.mp4"), c.validAfter);
  }
}

// Ranges reuse the token for its life and no longer; a whole file after
// ranges still spends it.
TEST(TokenUse, RangesWithinTheLifeThenExpiryOrTheWholeFile) {
  Clock clock;
  auto tokens = NewTokenManager(300s, clock.Fn());
  auto serve = [&](const std::string& token, int status) {
    if (!tokens->ValidateToken(token, "v.mp4")) return false;
    testing::FakeResponseWriter rw;
    TokenUse w(rw, *tokens, token);
    w.WriteHeader(status);
    return static_cast<bool>(w.SendFile(3, 0, 10));
  };
  auto expiring = tokens->GenerateToken("v.mp4");
  auto spent = tokens->GenerateToken("v.mp4");
  ASSERT_TRUE(expiring && spent);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(serve(expiring->Token, 206)) << i;
    EXPECT_TRUE(serve(spent->Token, 206)) << i;
    clock.ns += std::chrono::nanoseconds(10s).count();
  }
  EXPECT_TRUE(serve(spent->Token, 200));
  EXPECT_FALSE(serve(spent->Token, 206));
  clock.ns += std::chrono::nanoseconds(100s).count() + 1;  // 300 s and 1 ns after it was made
  EXPECT_FALSE(serve(expiring->Token, 206));
}

}  // namespace
}  // namespace pelmor::server
