#pragma once
// Work that many callers may ask for at once under one key is done once: the
// first caller runs it, the others wait and share its result. Nothing is
// remembered after it finished; that is the disk cache's job.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace pelmor::thumbs {

class InFlight {
 public:
  using Work = std::function<Result<std::string>()>;

  // Runs work for key, or waits for the run already going on for key.
  Result<std::string> Run(const std::string& key, const Work& work);

 private:
  struct Call {
    std::condition_variable done;
    std::optional<Result<std::string>> result;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace pelmor::thumbs
