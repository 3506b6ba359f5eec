#include "server/quick_thumbnails.h"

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
        // Every kept entry holds the watch of its folders.
        if (watch_) watch_->Release(FolderOf(name));
      }) {}

QuickThumbnails::~QuickThumbnails() {
  std::lock_guard lock(mu_);
  watch_.reset();
  recent_.DropUnder("");
}

void QuickThumbnails::applyChangesLocked() {
  if (!watch_) return;
  for (const auto& changed : watch_->Changed()) recent_.DropUnder(changed);
}

std::shared_ptr<const thumbs::RecentThumb> QuickThumbnails::Find(std::string_view name, int side) {
  std::string scratch;
  const std::string_view kept = KeptName(name, scratch);
  if (kept.empty()) return nullptr;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (!watch_ || recent_.Count() == 0) return nullptr;
  // Another shared folder since: nothing kept names its files.
  if (!files_.IsSharedDir(watch_->dir())) return nullptr;
  applyChangesLocked();
  return recent_.Fresh(kept, side, now);
}

void QuickThumbnails::keepLocked(thumbs::RecentThumb thumb) {
  std::string folder(FolderOf(thumb.name));
  if (!recent_.Put(std::move(thumb))) watch_->Release(folder);
}

void QuickThumbnails::Note(std::string_view name, int side, const thumbs::ThumbKey& key, std::string etag,
                           std::shared_ptr<const std::string> bytes, Clock::time_point checked) {
  std::string scratch;
  const std::string kept(KeptName(name, scratch));
  if (kept.empty()) return;
  thumbs::RecentThumb thumb{kept, side, key, std::move(etag), std::move(bytes), checked};
  const std::string dir = files_.SharedDir();
  std::shared_ptr<fileops::ShareWatch> watch;
  {
    std::lock_guard lock(mu_);
    if (watch_ && watch_->dir() != dir) {
      recent_.DropUnder("");
      watch_.reset();
    }
    if (watch_) {
      applyChangesLocked();
      if (watch_->Hold(FolderOf(kept))) return keepLocked(std::move(thumb));
    }
    watch = watch_;
  }
  // The slow way, outside the lock: open what is to be watched.
  if (!watch) {
    auto opened = fileops::ShareWatch::Open(dir);
    if (!opened) return;  // without notices nothing is kept
    watch = std::move(*opened);
  }
  auto chain = watch->OpenChain(FolderOf(kept));
  if (!chain) return;
  std::lock_guard lock(mu_);
  if (!watch_) watch_ = watch;
  if (watch_ != watch) return;  // another one came meanwhile
  applyChangesLocked();
  if (watch_->Hold(FolderOf(kept), &*chain)) keepLocked(std::move(thumb));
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
