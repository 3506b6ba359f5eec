#include "server/quick_thumbnails.h"

#include <algorithm>
#include <thread>

#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"
#include "fileops/share_watch.h"

namespace pelmor::server {

namespace {

// The folder part of a clean name ("" for a name in the shared folder).
std::string_view FolderOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// The name as kept: clean; "" for a name the rules refuse (never kept).
// The rules leave only repeated slashes to clean; scratch holds the
// cleaned name when there are any.
std::string_view KeptName(std::string_view name, std::string& scratch) {
  if (!fileops::validateFilename(name)) return {};
  if (name.find("//") == std::string_view::npos) return name;
  scratch = fileops::CleanPath(name);
  return scratch;
}

}  // namespace

QuickThumbnails::QuickThumbnails(const fileops::FileManager& files, int64_t maxBytes, Clock::duration validity)
    : files_(files), recent_(maxBytes, validity, [this](const std::string& name) {
        // Every kept entry holds the watches of its folders.
        if (watches_) ReleaseAll(*watches_, FolderOf(name));
      }) {}

QuickThumbnails::~QuickThumbnails() {
  std::lock_guard lock(mu_);
  recent_.DropUnder("");
  watches_.reset();
}

QuickThumbnails::Reader& QuickThumbnails::Watches::ForLane(int lane) {
  // The last reader is the workers'; each loop has one of the others.
  const size_t loops = readers.size() > 1 ? readers.size() - 1 : 1;
  return *readers[lane >= 0 ? static_cast<size_t>(lane) % loops : readers.size() - 1];
}

std::shared_ptr<QuickThumbnails::Watches> QuickThumbnails::OpenWatches(const std::string& dir) {
  // A reader for each event loop (one per core, up to 8) and one for the
  // workers; each costs a notice queue, and the system allows a user only
  // so many.
  const size_t wanted = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) + 1;
  auto w = std::make_shared<Watches>();
  w->dir = dir;
  for (size_t i = 0; i < wanted; ++i) {
    auto opened = fileops::ShareWatch::Open(dir);
    if (!opened) break;  // fewer readers then; without any, nothing is kept
    w->readers.push_back(std::make_unique<Reader>());
    w->readers.back()->watch = std::move(*opened);
  }
  if (w->readers.empty()) return nullptr;
  return w;
}

bool QuickThumbnails::HoldAll(Watches& w, std::string_view folder, fileops::ShareWatch::OpenedChain* chain) {
  for (size_t i = 0; i < w.readers.size(); ++i) {
    if (!w.readers[i]->watch->Hold(folder, chain)) {
      for (size_t j = 0; j < i; ++j) w.readers[j]->watch->Release(folder);
      return false;
    }
  }
  return true;
}

void QuickThumbnails::ReleaseAll(Watches& w, std::string_view folder) {
  for (auto& r : w.readers) r->watch->Release(folder);
}

std::shared_ptr<const thumbs::RecentThumb> QuickThumbnails::Find(std::string_view name, int side, int lane) {
  std::string scratch;
  const std::string_view kept = KeptName(name, scratch);
  if (kept.empty()) return nullptr;
  const auto now = Clock::now();
  std::shared_ptr<Watches> w;
  {
    std::lock_guard lock(mu_);
    if (!watches_ || recent_.Count() == 0) return nullptr;
    w = watches_;
  }
  // Another shared folder since: nothing kept names its files.
  if (!files_.IsSharedDir(w->dir)) return nullptr;
  // The read outside mu_; what it read is applied before any other lookup
  // through the same reader reads.
  Reader& r = w->ForLane(lane);
  std::lock_guard readerLock(r.mu);
  const std::string notices = r.watch->ReadWaiting();
  std::lock_guard lock(mu_);
  if (watches_ != w) return nullptr;
  if (!notices.empty())
    for (const auto& c : r.watch->Decode(notices)) recent_.DropUnder(c);
  return recent_.Fresh(kept, side, now);
}

void QuickThumbnails::applyAllLocked() {
  // Without the readers' locks: what is read here is applied before mu_ is
  // let go, so before any lookup.
  for (auto& r : watches_->readers)
    for (const auto& c : r->watch->Changed()) recent_.DropUnder(c);
}

void QuickThumbnails::keepLocked(thumbs::RecentThumb thumb) {
  std::string folder(FolderOf(thumb.name));
  if (!recent_.Put(std::move(thumb))) ReleaseAll(*watches_, folder);
}

void QuickThumbnails::Note(std::string_view name, int side, const thumbs::ThumbKey& key, std::string etag,
                           std::shared_ptr<const std::string> bytes, Clock::time_point checked) {
  std::string scratch;
  const std::string kept(KeptName(name, scratch));
  if (kept.empty()) return;
  thumbs::RecentThumb thumb{kept, side, key, std::move(etag), std::move(bytes), checked};
  const std::string dir = files_.SharedDir();
  std::shared_ptr<Watches> w;
  {
    std::lock_guard lock(mu_);
    if (watches_ && watches_->dir != dir) {
      recent_.DropUnder("");
      watches_.reset();
    }
    if (watches_) {
      applyAllLocked();
      if (HoldAll(*watches_, FolderOf(kept), nullptr)) return keepLocked(std::move(thumb));
    }
    w = watches_;
  }
  // The slow way, outside the lock: open what is to be watched.
  if (!w) {
    w = OpenWatches(dir);
    if (!w) return;  // without notices nothing is kept
  }
  auto chain = w->readers.front()->watch->OpenChain(FolderOf(kept));
  if (!chain) return;
  std::lock_guard lock(mu_);
  if (!watches_) watches_ = w;
  if (watches_ != w) return;  // another one came meanwhile
  applyAllLocked();
  if (HoldAll(*watches_, FolderOf(kept), &*chain)) keepLocked(std::move(thumb));
}

void QuickThumbnails::Forget(std::string_view name) {
  std::string scratch;
  const std::string_view kept = KeptName(name, scratch);
  if (kept.empty()) return;
  std::lock_guard lock(mu_);
  recent_.DropUnder(kept);
}

int64_t QuickThumbnails::TotalBytes() const {
  std::lock_guard lock(mu_);
  return recent_.TotalBytes();
}

}  // namespace pelmor::server
