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
#include <vector>

#include "common/adaptive_mutex.h"
#include "fileops/share_watch.h"
#include "thumbs/recent_thumbs.h"

namespace pelmor::fileops { class FileManager; }

namespace pelmor::server {

class QuickThumbnails {
 public:
  using Clock = std::chrono::steady_clock;
  QuickThumbnails(const fileops::FileManager& files, int64_t maxBytes, Clock::duration validity);
  ~QuickThumbnails();

  // On the event loop: the thumbnail of name (as the client sent it) at side.
  // lane is the loop's number (-1 on a worker): loops read notices apart.
  std::shared_ptr<const thumbs::RecentThumb> Find(std::string_view name, int side, int lane = -1);

  // On a worker, after name was opened and its thumbnail found or made:
  // keeps it. checked is when the opening began; a change between then and
  // now shows at the latest when the validity runs out.
  void Note(std::string_view name, int side, const thumbs::ThumbKey& key, std::string etag,
            std::shared_ptr<const std::string> bytes, Clock::time_point checked);
  // A name that failed its checks: nothing of it is given any more.
  void Forget(std::string_view name);

  int64_t TotalBytes() const;

 private:
  // Change notices come through several watches of the same folders, each
  // with its own notice queue, every one of which gets every notice. A
  // thread reads the queue of its loop's reader before it looks anything
  // up: whichever it reads, every change made before is in it, and the
  // other loops neither wait for that read nor share its lock.
  struct Reader {
    // Held by a lookup from its read of notices until they are applied, so
    // that another lookup through this reader cannot look in between. Taken
    // before mu_, never after. The watch's records are mu_'s.
    AdaptiveMutex mu;
    std::unique_ptr<fileops::ShareWatch> watch;
  };
  struct Watches {
    std::string dir;
    std::vector<std::unique_ptr<Reader>> readers;
    Reader& ForLane(int lane);
  };
  static std::shared_ptr<Watches> OpenWatches(const std::string& dir);

  // Each reader holds folder's watches once more, or none does (false).
  static bool HoldAll(Watches& w, std::string_view folder, fileops::ShareWatch::OpenedChain* chain);
  static void ReleaseAll(Watches& w, std::string_view folder);
  // Drops what the notices of every reader name; mu_ held.
  void applyAllLocked();
  // Keeps an entry whose folders every reader holds once more; mu_ held.
  void keepLocked(thumbs::RecentThumb thumb);

  const fileops::FileManager& files_;
  // Held only for memory work, never across the disk nor a lookup's read of
  // notices; every event loop takes it for every request.
  mutable AdaptiveMutex mu_;
  thumbs::RecentThumbs recent_;
  // Shared so that a thread may read notices or open folders outside mu_.
  std::shared_ptr<Watches> watches_;
};

}  // namespace pelmor::server
