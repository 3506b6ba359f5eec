#pragma once
// Thumbnails the event loop may give itself: those served lately by name,
// while the file behind the name was checked (opened, its identity read,
// every guard of the share passed) less than a validity ago and no change
// notice has come for it, its folder or a folder above since. Anything else
// is a miss, and the request goes to a worker that checks the file again.
// Find never waits for the disk nor for a lock held across disk work.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "thumbs/recent_thumbs.h"

namespace pelmor::fileops { class FileManager; class ShareWatch; }

namespace pelmor::server {

class QuickThumbnails {
 public:
  using Clock = std::chrono::steady_clock;
  QuickThumbnails(const fileops::FileManager& files, int64_t maxBytes, Clock::duration validity);
  ~QuickThumbnails();

  // On the event loop: the thumbnail of name (as the client sent it) at side.
  std::shared_ptr<const thumbs::RecentThumb> Find(std::string_view name, int side);

  // On a worker, after name was opened and its thumbnail found or made:
  // keeps it. checked is when the opening began; a change between then and
  // now shows at the latest when the validity runs out.
  void Note(std::string_view name, int side, const thumbs::ThumbKey& key, std::string etag,
            std::shared_ptr<const std::string> bytes, Clock::time_point checked);
  // A name that failed its checks: nothing of it is given any more.
  void Forget(std::string_view name);

  int64_t TotalBytes() const;

 private:
  // Drops what change notices name; mu_ held.
  void applyChangesLocked();
  // Keeps an entry whose folders the watch holds once more; mu_ held.
  void keepLocked(thumbs::RecentThumb thumb);

  const fileops::FileManager& files_;
  mutable std::mutex mu_;  // held only for memory work, never across the disk
  thumbs::RecentThumbs recent_;
  // Shared so that a worker may open folders for it outside the lock.
  std::shared_ptr<fileops::ShareWatch> watch_;
};

}  // namespace pelmor::server
