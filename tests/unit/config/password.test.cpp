#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "config/config.h"
#include "config/password.h"
#include "config/password_verifier.h"
#include "config_test_util.h"

namespace pelmor::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A real Argon2id PHC string at the library's lowest costs, so tests that
// verify many times stay fast.
std::string CheapHash(std::string_view password) {
  EXPECT_TRUE(SodiumReady());
  char out[crypto_pwhash_argon2id_STRBYTES];
  EXPECT_EQ(crypto_pwhash_argon2id_str(out, password.data(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                       crypto_pwhash_argon2id_MEMLIMIT_MIN),
            0);
  return out;
}

TEST(Password, SetAndVerify) {
  SecurityConfig sec;
  EXPECT_FALSE(sec.VerifyPassword(""));  // no password set: nothing matches

  ASSERT_TRUE(sec.SetPassword("s3cret pass"));
  const std::string first = sec.Password;
  EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << first;
  EXPECT_TRUE(IsArgon2idPhc(first));
  EXPECT_TRUE(sec.VerifyPassword("s3cret pass"));
  EXPECT_FALSE(sec.VerifyPassword("s3cret pas"));

  ASSERT_TRUE(sec.SetPassword("s3cret pass"));
  EXPECT_NE(sec.Password, first);  // a fresh salt every time

  ASSERT_TRUE(sec.SetPassword(""));
  EXPECT_EQ(sec.Password, "");
  EXPECT_FALSE(sec.VerifyPassword("s3cret pass"));
}

TEST(Password, RecognisesArgon2idPhcStrings) {
  const std::string good = CheapHash("x");
  EXPECT_TRUE(IsArgon2idPhc(good));
  EXPECT_FALSE(IsArgon2idPhc(""));
  EXPECT_FALSE(IsArgon2idPhc("hunter2"));
  EXPECT_FALSE(IsArgon2idPhc("$argon2id$"));
  EXPECT_FALSE(IsArgon2idPhc(good.substr(0, good.size() - 10)));  // hash cut short
  std::string argon2i = good;
  argon2i.replace(0, 10, "$argon2i$");
  EXPECT_FALSE(IsArgon2idPhc(argon2i));
}

TEST(Password, PlainPasswordInTheFileIsHashedAtLoadAndSavedAsHash) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  WriteText(path, "security:\n  password: hunter2\n");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(IsArgon2idPhc(c->Security.Password));
  EXPECT_TRUE(c->Security.VerifyPassword("hunter2"));
  EXPECT_EQ(ReadText(path), "security:\n  password: hunter2\n");  // Load itself writes nothing

  ASSERT_TRUE(c->Save(path));
  const std::string saved = ReadText(path);
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  EXPECT_NE(saved.find("    password: " + c->Security.Password + "\n"), std::string::npos);

  // A hash already in the file is kept as it stands.
  auto again = Load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Security.Password, c->Security.Password);
}

// Counts the slow checks and how many ran at the same time.
struct CountingCheck {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::chrono::milliseconds hold{0};
  // The first check goes on only once a second one runs beside it (or after
  // a few seconds), however late a busy machine starts the other threads.
  bool firstAwaitsASecond = false;

  PasswordVerifier::SlowCheck Fn() {
    return [this](const SecurityConfig& sec, std::string_view candidate) {
      const int call = ++calls;
      const int now = ++running;
      int seen = mostAtOnce.load();
      while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
      }
      if (firstAwaitsASecond && call == 1) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             mostAtOnce < 2 && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(hold);
      const bool ok = sec.VerifyPassword(candidate);
      --running;
      return ok;
    };
  }
};

TEST(PasswordVerifier, RemembersTheAcceptedPasswordOnly) {
  CountingCheck check;
  PasswordVerifier verifier(check.Fn());
  SecurityConfig sec;
  sec.Password = CheapHash("right");

  EXPECT_TRUE(verifier.Verify(sec, "right"));
  EXPECT_TRUE(verifier.Verify(sec, "right"));
  EXPECT_TRUE(verifier.Verify(sec, "right"));
  EXPECT_EQ(check.calls, 1);

  EXPECT_FALSE(verifier.Verify(sec, "wrong"));
  EXPECT_FALSE(verifier.Verify(sec, "wrong"));
  EXPECT_FALSE(verifier.Verify(sec, "righ"));
  EXPECT_EQ(check.calls, 4);  // refusals are never remembered
  EXPECT_TRUE(verifier.Verify(sec, "right"));
  EXPECT_EQ(check.calls, 4);

  SecurityConfig none;
  EXPECT_FALSE(verifier.Verify(none, ""));
  EXPECT_FALSE(verifier.Verify(none, "right"));
}

TEST(PasswordVerifier, ForgetsWhenThePasswordChanges) {
  CountingCheck check;
  PasswordVerifier verifier(check.Fn());
  SecurityConfig first;
  first.Password = CheapHash("one");
  SecurityConfig second;
  second.Password = CheapHash("two");

  EXPECT_TRUE(verifier.Verify(first, "one"));
  EXPECT_FALSE(verifier.Verify(second, "one"));  // the old password no longer passes
  EXPECT_TRUE(verifier.Verify(second, "two"));
  EXPECT_EQ(check.calls, 3);

  // Same password, new salt: still a different PHC string, so checked again.
  SecurityConfig resalted;
  resalted.Password = CheapHash("two");
  EXPECT_TRUE(verifier.Verify(resalted, "two"));
  EXPECT_TRUE(verifier.Verify(first, "one"));
  EXPECT_EQ(check.calls, 5);
}

// The event loop answers a request itself only when the password check will
// not run Argon2id: AnswersAtOnce must foretell exactly that.
TEST(PasswordVerifier, AnswersAtOnceForetellsWhetherTheSlowCheckRuns) {
  CountingCheck check;
  PasswordVerifier verifier(check.Fn());
  SecurityConfig sec, resalted, none;
  sec.Password = CheapHash("right");
  resalted.Password = CheapHash("right");
  struct Step {
    const SecurityConfig& config;
    const char* candidate;
    bool atOnce;
  } steps[] = {
      {sec, "right", false},  // nothing remembered yet
      {sec, "right", true},
      {sec, "wrong", false},
      {sec, "right", true},   // a refusal forgets nothing
      {resalted, "right", false},
      {resalted, "right", true},
      {sec, "right", false},  // only the last accepted is remembered
      {none, "anything", true},
  };
  for (const auto& s : steps) {
    const int before = check.calls;
    EXPECT_EQ(verifier.AnswersAtOnce(s.config, s.candidate), s.atOnce) << s.candidate;
    (void)verifier.Verify(s.config, s.candidate);
    EXPECT_EQ(check.calls == before, s.atOnce) << s.candidate;
  }
}

TEST(PasswordVerifier, RunsAtMostTwoSlowChecksAtOnce) {
  CountingCheck check;
  check.hold = std::chrono::milliseconds(30);
  check.firstAwaitsASecond = true;
  PasswordVerifier verifier(check.Fn());
  SecurityConfig sec;
  sec.Password = CheapHash("right");

  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { accepted += verifier.Verify(sec, i % 2 ? "right" : "wrong") ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(check.mostAtOnce, 2);
}

}  // namespace
}  // namespace pelmor::config
