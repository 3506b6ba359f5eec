/*
 * Tests the media module loaded from a shared object. Thumbnail takes an open descriptor, a side
 * and limits, and returns WebP bytes or an error whose identity or kind survives the crossing out
 * of the module. Load explains why a path cannot be used. LazyMediaModule loads on first use and,
 * when that fails, reports to its callback once while every call returns ErrMediaUnavailable. Test
 * pictures are PNGs built in memory, so no image library is needed.
 */
#include "thumbs/media_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "thumbs/errors.h"
#include "unit/thumbs/temp_dir.h"

namespace pelmor::thumbs {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A w x h RGB PNG with a diagonal gradient, written without a library: its
// image data sits in stored (uncompressed) deflate blocks.
std::string Png(uint32_t w, uint32_t h) {
  // Bitwise CRC-32 as PNG chunks need; 0 - (c & 1) is all ones when the low bit is set, which
  // applies the reflected polynomial without a branch.
  auto crc32 = [](std::string_view bytes) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  // Big-endian 32-bit value, the byte order PNG uses for lengths, sizes and CRCs.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // A chunk is the data length, then type and data, then the CRC of type plus data (the length is
  // not covered).
  auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
  };
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each scanline starts with a filter-type byte; 0 means the row's bytes are stored as they
    // are.
    raw += '\0';  // no filter
    // Three bytes per pixel: red rises with x, green with y, blue wraps (x + y) mod 256; for w =
    // 400 at x = 399, red is 399 * 255 / 400 = 254.
    for (uint32_t x = 0; x < w; ++x) raw += {char(x * 255 / w), char(y * 255 / h), char((x + y) & 0xFF)};
  }
  // zlib stream header for deflate data; the blocks that follow are all stored, not compressed.
  std::string z = "\x78\x01";
  // A stored deflate block holds at most 65535 bytes, so raw is cut into pieces of that size.
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // Block header byte: 1 marks the final block, the one that reaches the end of raw.
    z += char(at + n >= raw.size() ? 1 : 0);
    // Block length in little-endian order, then its ones' complement, as a stored block requires.
    z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    z += raw.substr(at, n);
  }
  // Adler-32 of the uncompressed bytes, which ends the zlib stream in big-endian order.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  // IHDR: width, height, bit depth 8, colour type 2 (RGB), then default compression and filtering
  // and no interlace.
  std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  // Signature, then IHDR, one IDAT holding the whole zlib stream, and an empty IEND.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// The descriptor is closed once Thumbnail returns, whatever the result; a failed open is flagged,
// but -1 is still passed on.
Result<std::string> ThumbnailOf(MediaModule& m, const std::string& path, int side, MediaLimits limits = {}) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto out = m.Thumbnail(fd, side, limits);
  ::close(fd);
  return out;
}

// The module built beside this test, loaded once for the whole suite as
// the server does (it is never unloaded).
MediaModule& BuiltModule() {
  // A function-local static, so the load happens on the first call only and its result lasts until
  // the process exits.
  static auto loaded = MediaModule::Load(MediaModuleBesideExecutable());
  if (!loaded) ADD_FAILURE() << loaded.error().message();
  return *loaded;
}

TEST(MediaModule, EveryOutcomeCrossesTheBoundaryAsItsOwnError) {
  TempDir dir;
  std::ofstream(dir / "small.png") << Png(400, 100);
  std::ofstream(dir / "big.png") << Png(1000, 1000);
  std::ofstream(dir / "notes.txt") << "just some text, not a picture\n";
  struct Case {
    const char* name;
    std::string file;
    MediaLimits limits;
    const ErrorIdentity* want;  // null: a thumbnail, or the Timeout kind below
    bool timeout;
  } cases[] = {
      {"picture", "small.png", {}, nullptr, false},
      {"not a picture", "notes.txt", {}, &ErrNoThumbnail, false},
      {"pixel limit", "small.png", {.maxPixels = 400 * 100 - 1}, &ErrTooManyPixels, false},
      {"time limit", "big.png", {.timeLimit = 0ms}, nullptr, true},
  };
  MediaModule& m = BuiltModule();
  for (const auto& c : cases) {
    auto out = ThumbnailOf(m, dir / c.file, 128, c.limits);
    // A success must be a RIFF container whose format at byte 8 is WEBP; those two fields fill the
    // first 12 bytes.
    if (!c.want && !c.timeout) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      ASSERT_GT(out->size(), 12u) << c.name;
      EXPECT_EQ(out->substr(0, 4), "RIFF") << c.name;
      EXPECT_EQ(out->substr(8, 4), "WEBP") << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    if (c.want) {
      EXPECT_TRUE(out.error().Is(*c.want)) << c.name << ": " << out.error().message();
    } else {
      EXPECT_EQ(out.error().kind(), ErrorKind::Timeout) << c.name << ": " << out.error().message();
    }
  }
}

// Each failed Load mentions "load media module" plus a detail: the system error for a missing
// file, the path for a file that is not a shared object, and the missing entry point for a foreign
// library.
TEST(MediaModule, LoadSaysWhyAModuleIsUnusable) {
  TempDir dir;
  std::ofstream(dir / "text.so") << "not a shared object at all";
  struct Case {
    const char* name;
    std::string path;
    std::string_view mentions;
  } cases[] = {
      {"missing", dir / "pelmor-media.so", "No such file"},
      {"not a module", dir / "text.so", "text.so"},
      // A shared library, but not ours: an entry point is missing.
      {"another library", "libc.so.6", "pelmor_media_abi"},
  };
  for (const auto& c : cases) {
    auto loaded = MediaModule::Load(c.path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().message().find("load media module"), std::string::npos) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.mentions), std::string::npos) << c.name << ": "
                                                                           << loaded.error().message();
  }
}

// Eight threads use a module that does not exist; all of them get ErrMediaUnavailable, while the
// callback runs once with a message naming the path.
TEST(MediaModule, AMissingModuleIsReportedOnceAndEveryCallFailsClearly) {
  TempDir dir;
  std::ofstream(dir / "a.png") << Png(10, 10);
  std::atomic<int> reports{0};
  std::string reason;
  LazyMediaModule media(dir / "pelmor-media.so", [&](const Error& e) {
    reports++;
    reason = e.message();
  });
  std::atomic<int> unavailable{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      int fd = ::open((dir / "a.png").c_str(), O_RDONLY | O_CLOEXEC);
      auto out = media.Thumbnail(fd, 128, {});
      ::close(fd);
      if (!out && out.error().Is(ErrMediaUnavailable)) unavailable++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unavailable, 8);
  EXPECT_EQ(reports, 1);
  EXPECT_NE(reason.find(dir / "pelmor-media.so"), std::string::npos) << reason;

  // Still unavailable later, without another report.
  EXPECT_FALSE(media.Thumbnail(-1, 128, {}));
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace pelmor::thumbs
