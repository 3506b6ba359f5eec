#pragma once
// The one shared configuration. Readers take an immutable snapshot (cheap:
// see SharedSnapshot) and use it for the whole request; the settings
// endpoint changes a copy and swaps it in. Writers are serialised, so two
// updates never lose each other's fields.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/shared_snapshot.h"
#include "config/config.h"

namespace pelmor::config {

class ConfigStore {
 public:
  ConfigStore(Config initial, std::string path)
      : current_(std::make_shared<const Config>(std::move(initial))), path_(std::move(path)) {}

  // Valid until this thread's next Get(); copy it to keep it longer.
  const std::shared_ptr<const Config>& Get() const { return current_.Get(); }

  // Applies change to a copy of the current record and publishes it.
  std::shared_ptr<const Config> Update(const std::function<void(Config&)>& change) {
    std::lock_guard lock(writeMutex_);
    auto next = std::make_shared<Config>(*current_.Get());
    change(*next);
    std::shared_ptr<const Config> published = std::move(next);
    current_.Set(published);
    return published;
  }

  // The file this process loaded its configuration from; settings are saved there.
  const std::string& Path() const { return path_; }

 private:
  SharedSnapshot<Config> current_;
  std::mutex writeMutex_;
  std::string path_;
};

}  // namespace pelmor::config
