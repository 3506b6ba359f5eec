// Configuration file text: decoding never crashes or throws, and whatever
// decodes is written by the same code Save uses into text that decodes again
// to the same record, which is written identically (so a settings change
// never turns a loadable file into one that fails or means something else).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "config/config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto c = pelmor::config::DecodeConfigText(text);
  if (!c) return 0;
  std::string first;
  try {
    first = pelmor::config::Marshal(*c);
  } catch (const std::runtime_error&) {
    return 0;  // Save reports "marshal config: ..." for options it cannot write
  }
  auto again = pelmor::config::DecodeConfigText(first);
  if (!again) {
    fprintf(stderr, "written text does not load: %s\n---\n%s---\n", again.error().message().c_str(), first.c_str());
    std::abort();
  }
  const auto& a = *c;
  const auto& b = *again;
  bool same = a.Server.Port == b.Server.Port && a.Server.ListenAddr == b.Server.ListenAddr &&
              a.Server.LanOnly == b.Server.LanOnly && a.Transfer.MaxFileSize == b.Transfer.MaxFileSize &&
              a.Transfer.MaxConcurrent == b.Transfer.MaxConcurrent &&
              a.Transfer.ConflictPolicy == b.Transfer.ConflictPolicy && a.Security.Password == b.Security.Password &&
              a.Security.AllowRemoteUpload == b.Security.AllowRemoteUpload &&
              a.Features.EnableDelete == b.Features.EnableDelete && a.Features.AutoShutdown == b.Features.AutoShutdown &&
              a.Features.ShutdownMinutes == b.Features.ShutdownMinutes && a.Storage.Default == b.Storage.Default &&
              a.Storage.Backends.size() == b.Storage.Backends.size();
  for (size_t i = 0; same && i < a.Storage.Backends.size(); ++i) {
    const auto& x = a.Storage.Backends[i];
    const auto& y = b.Storage.Backends[i];
    same = x.Name == y.Name && x.Type == y.Type && x.RootPath == y.RootPath;
  }
  if (!same) {
    fprintf(stderr, "read back as another record\n---\n%s---\n", first.c_str());
    std::abort();
  }
  std::string second = pelmor::config::Marshal(*again);
  if (second != first) {
    fprintf(stderr, "written twice differs\n---\n%s---\n%s---\n", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
