#include "media/vips_thumbnail.h"

#include <vips/vips.h>

#include <array>
#include <mutex>
#include <string_view>

#include "media/errors.h"

namespace pelmor::media {

namespace {

// Loaders for the formats we thumbnail. Others that libvips may have
// (ImageMagick, SVG, JPEG XL, matrix and raw formats...) are never given
// uploads. Names are operation nicknames.
constexpr std::array<std::string_view, 7> kTrustedLoaders = {
    "jpegload_source", "pngload_source",  "webpload_source", "gifload_source",
    "tiffload_source", "heifload_source", "pdfload_source",
};

constexpr int kQuality = 80;

// Drops a GObject reference at scope end.
template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p) g_object_unref(p);
  }
};

// The vips error text, cleared for the next operation on this thread.
std::string TakeVipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

// Called by libvips as the pipeline computes; stops it once time is up.
void OnEval(VipsImage* image, VipsProgress*, void* user) {
  auto* d = static_cast<Deadline*>(user);
  if (std::chrono::steady_clock::now() >= d->at) {
    d->passed = true;
    vips_image_set_kill(image, TRUE);
  }
}

}  // namespace

Status InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = vips_init("pelmor") == 0;
    if (!ok) return;
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    // No vips_block_untrusted_set: it also blocks the PDF loader (poppler),
    // which we want; kTrustedLoaders is the stricter gate.
  });
  if (!ok) return Fail("start libvips: " + TakeVipsError());
  return {};
}

Result<std::string> MakeVipsThumbnail(int fd, int side, const MediaLimits& limits) {
  Deadline deadline{std::chrono::steady_clock::now() + limits.timeLimit};
  Unref<VipsSource> source{vips_source_new_from_descriptor(fd)};
  if (!source.p) return Fail("open image source: " + TakeVipsError());

  const char* loader = vips_foreign_find_load_source(source.p);
  if (!loader) {
    vips_error_clear();
    return Fail(Error::Fixed(ErrNoThumbnail));
  }
  // libvips names the loader's class; the list holds operation names.
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  bool trusted = false;
  for (auto name : kTrustedLoaders) trusted = trusted || (nickname && name == nickname);
  if (!trusted) return Fail(Error::Fixed(ErrNoThumbnail));

  // The header alone: the declared size decides before any pixel is decoded.
  {
    Unref<VipsImage> header{vips_image_new_from_source(source.p, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)};
    if (!header.p) {
      vips_error_clear();
      return Fail(Error::Fixed(ErrNoThumbnail));
    }
    const int64_t pixels = int64_t{vips_image_get_width(header.p)} * vips_image_get_height(header.p);
    if (pixels > limits.maxPixels) return Fail(Error::Fixed(ErrTooManyPixels));
  }
  // Out of time before decoding (a slow read of the header, or no time
  // given at all): stop here. The check in OnEval alone can miss it, since
  // libvips reports progress only between work units, and a small picture
  // may be done before the first report.
  if (std::chrono::steady_clock::now() >= deadline.at)
    return Fail(Error("thumbnail took too long", ErrorKind::Timeout));

  Unref<VipsImage> thumb;
  if (vips_thumbnail_source(source.p, &thumb.p, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    return Fail("make thumbnail: " + TakeVipsError());

  vips_image_set_progress(thumb.p, TRUE);
  g_signal_connect(thumb.p, "eval", G_CALLBACK(OnEval), &deadline);

  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_webpsave_buffer(thumb.p, &buf, &len, "Q", kQuality, "strip", TRUE, nullptr);
  if (rc != 0 || deadline.passed) {
    g_free(buf);
    std::string text = TakeVipsError();
    if (deadline.passed) return Fail(Error("thumbnail took too long", ErrorKind::Timeout));
    return Fail("encode thumbnail: " + text);
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Result<std::string> EncodeWebp(const RgbFrame& frame) {
  Unref<VipsImage> img{vips_image_new_from_memory(frame.pixels.data(), frame.pixels.size(), frame.width,
                                                  frame.height, 3, VIPS_FORMAT_UCHAR)};
  if (!img.p) return Fail("wrap frame: " + TakeVipsError());
  if (frame.clockwise != 0) {
    const VipsAngle angle = frame.clockwise == 90 ? VIPS_ANGLE_D90 : frame.clockwise == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    Unref<VipsImage> turned;
    if (vips_rot(img.p, &turned.p, angle, nullptr) != 0) return Fail("turn frame: " + TakeVipsError());
    std::swap(img.p, turned.p);
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_webpsave_buffer(img.p, &buf, &len, "Q", kQuality, "strip", TRUE, nullptr) != 0)
    return Fail("encode thumbnail: " + TakeVipsError());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace pelmor::media
