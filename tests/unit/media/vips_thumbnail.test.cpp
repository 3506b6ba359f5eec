/*
 * Checks MakeVipsThumbnail on pictures that libvips itself writes into a temporary directory. Each
 * case opens the file read-only and hands the descriptor to the thumbnailer. It then inspects
 * either the encoded bytes or the error the thumbnailer returns. The cases cover sizing, refused
 * inputs and the time limit. SetUp initializes libvips before any picture is made.
 */
#include "media/vips_thumbnail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <fstream>

#include "media/errors.h"
#include "unit/thumbs/temp_dir.h"

namespace pelmor::media {
namespace {

using namespace std::chrono_literals;
using thumbs::testing::TempDir;

class VipsThumbnail : public ::testing::Test {
 protected:
  // ASSERT stops the test before any vips_ call if initialization fails.
  void SetUp() override { ASSERT_TRUE(InitVips()); }

  // Noise of the given size saved under name (the suffix picks the format).
  std::string Picture(const std::string& name, int w, int h) {
    std::string path = dir_ / name;
    VipsImage* img = nullptr;
    // The noise is random, so only size and format matter. The save call picks the encoder from
    // the file suffix, so "tall.png" is written as PNG.
    EXPECT_EQ(vips_gaussnoise(&img, w, h, nullptr), 0);
    EXPECT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(img);
    return path;
  }

  Result<std::string> Make(const std::string& path, int side, MediaLimits limits = {}) {
    // The descriptor is closed as soon as the call returns, so the result has to be complete
    // inside out by then.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto out = MakeVipsThumbnail(fd, side, limits);
    ::close(fd);
    return out;
  }

  // Width and height of an encoded picture.
  static std::pair<int, int> SizeOf(const std::string& bytes) {
    // An empty option string lets libvips detect the format. A failed decode gives {0, 0}, which
    // no case expects, so a broken encoding fails the size check.
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img) return {0, 0};
    std::pair<int, int> wh{vips_image_get_width(img), vips_image_get_height(img)};
    g_object_unref(img);
    return wh;
  }

  TempDir dir_;
};

// The longer side is scaled to side, for example 2000x1000 at 256 gives 256x128 and 300x1200 at
// 128 gives 32x128. A 100x50 picture asked for 512 stays 100x50.
TEST_F(VipsThumbnail, FitsTheLongerSideAndNeverEnlarges) {
  struct Case {
    std::string name;
    int w, h, side, wantW, wantH;
  } cases[] = {
      {"wide.jpg", 2000, 1000, 256, 256, 128},
      {"tall.png", 300, 1200, 128, 32, 128},
      {"small.webp", 100, 50, 512, 100, 50},
      {"square.tif", 600, 600, 512, 512, 512},
  };
  for (const auto& c : cases) {
    auto out = Make(Picture(c.name, c.w, c.h), c.side);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // Bytes 8 to 11 of a RIFF WebP file read "WEBP", so every input format comes out as WebP.
    EXPECT_EQ(out->substr(8, 4), "WEBP") << c.name;
    EXPECT_EQ(SizeOf(*out), std::make_pair(c.wantW, c.wantH)) << c.name;
  }
}

TEST_F(VipsThumbnail, RefusesWhatItMustNotDecode) {
  std::ofstream(dir_ / "notes.txt") << "just some text, not a picture\n";
  std::ofstream(dir_ / "drawing.svg")
      << "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>";
  std::ofstream(dir_ / "empty.jpg");
  const std::string big = Picture("big.png", 300, 200);

  struct Case {
    std::string path;
    MediaLimits limits;
    const ErrorIdentity* want;
  } cases[] = {
      {dir_ / "notes.txt", {}, &ErrNoThumbnail},
      {dir_ / "drawing.svg", {}, &ErrNoThumbnail},  // a loader we do not hand uploads to
      {dir_ / "empty.jpg", {}, &ErrNoThumbnail},
      {big, {.maxPixels = 300 * 200 - 1}, &ErrTooManyPixels},
  };
  for (const auto& c : cases) {
    auto out = Make(c.path, 256, c.limits);
    ASSERT_FALSE(out) << c.path;
    EXPECT_TRUE(out.error().Is(*c.want)) << c.path << ": " << out.error().message();
  }
  EXPECT_TRUE(Make(big, 256, {.maxPixels = 300 * 200})) << "the limit itself is allowed";
}

TEST_F(VipsThumbnail, StopsWhenTheTimeLimitPasses) {
  const std::string big = Picture("big.png", 1000, 1000);
  // A limit of 0ms counts as already passed rather than as no limit.
  auto out = Make(big, 256, {.timeLimit = 0ms});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Timeout) << out.error().message();
}

}  // namespace
}  // namespace pelmor::media
