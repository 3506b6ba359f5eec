#include "thumbs/media_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "thumbs/errors.h"

namespace pelmor::thumbs {

namespace {

// dlerror's text, or fallback when it has none.
std::string DlText(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

// The entry point name; dlerror's text names the module and the symbol.
template <class Fn>
Result<Fn> Symbol(void* handle, const char* name) {
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) return Fail("load media module: " + DlText(name));
  return reinterpret_cast<Fn>(p);
}

}  // namespace

Result<MediaModule> MediaModule::Load(const std::string& path) {
  // RTLD_LOCAL: what the module pulls in stays its own and never answers
  // for a symbol of the executable; RTLD_NOW: a broken module fails here,
  // not in the middle of a request.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail("load media module: " + DlText(path.c_str()));
  // From here on the handle is kept on every path: a module that did run
  // code (its libraries' constructors) is not safe to unload.
  auto abi = Symbol<decltype(&pelmor_media_abi)>(handle, "pelmor_media_abi");
  if (!abi) return Fail(abi.error());
  if (int v = (*abi)(); v != PELMOR_MEDIA_ABI)
    return Fail("load media module " + path + ": built for boundary version " + std::to_string(v) + ", this server has " +
                std::to_string(PELMOR_MEDIA_ABI));
  auto init = Symbol<decltype(&pelmor_media_init)>(handle, "pelmor_media_init");
  if (!init) return Fail(init.error());
  MediaModule m;
  auto thumbnail = Symbol<decltype(&pelmor_media_thumbnail)>(handle, "pelmor_media_thumbnail");
  if (!thumbnail) return Fail(thumbnail.error());
  m.thumbnail_ = *thumbnail;
  auto free = Symbol<decltype(&pelmor_media_free)>(handle, "pelmor_media_free");
  if (!free) return Fail(free.error());
  m.free_ = *free;

  char* error = nullptr;
  if ((*init)(&error) != 0) {
    std::string text = error ? error : "the media libraries did not start";
    m.free_(error);
    return Fail(text);
  }
  return m;
}

Result<std::string> MediaModule::Thumbnail(int fd, int side, const MediaLimits& limits) const {
  const pelmor_media_limits l{limits.maxPixels, static_cast<int64_t>(limits.timeLimit.count())};
  char* out = nullptr;
  size_t len = 0;
  const int code = thumbnail_(fd, side, &l, &out, &len);
  std::unique_ptr<char, decltype(free_)> owned(out, free_);
  switch (code) {
    case PELMOR_MEDIA_OK: return std::string(out, len);
    case PELMOR_MEDIA_NO_THUMBNAIL: return Fail(Error::Fixed(ErrNoThumbnail));
    case PELMOR_MEDIA_TOO_MANY_PIXELS: return Fail(Error::Fixed(ErrTooManyPixels));
    case PELMOR_MEDIA_TIMEOUT: return Fail(Error("thumbnail took too long", ErrorKind::Timeout));
    default: return Fail(out ? std::string(out) : "make thumbnail: failed");
  }
}

std::string MediaModuleBesideExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + "pelmor-media.so";
}

Result<std::string> LazyMediaModule::Thumbnail(int fd, int side, const MediaLimits& limits) {
  std::call_once(once_, [&] {
    auto loaded = path_.empty() ? Result<MediaModule>(Fail("load media module: the executable's folder is unknown"))
                                : MediaModule::Load(path_);
    if (loaded)
      module_ = *loaded;
    else if (onUnavailable_)
      onUnavailable_(loaded.error());
  });
  if (!module_) return Fail(Error::Fixed(ErrMediaUnavailable));
  return module_->Thumbnail(fd, side, limits);
}

}  // namespace pelmor::thumbs
