/*
 * Keeps write locks in one vector guarded by a mutex. Most public methods first sweep out expired
 * locks by the injected clock; MarkMadeEmpty and Forget do not. Acquire refuses a lock that meets
 * a conflicting one, while Refresh and Release need a token whose lock covers the path. Covering
 * and Touching return copies.
 */
#include "dav/lock_table.h"

#include <algorithm>
#include <charconv>
#include <random>

namespace pelmor::dav {
namespace {

// Makes 16 random bytes into a version-4 UUID string; only the low byte of each random_device
// value is kept.
std::string NewToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
  std::string out = "opaquelocktoken:";
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

bool Covers(const Lock& l, std::string_view path) {
  return l.root == path || (l.deep && IsWithin(path, l.root));
}

}  // namespace

bool IsWithin(std::string_view path, std::string_view root) {
  if (root.empty()) return true;
  // The character after the prefix must be '/', so "a/b" lies within "a" but "ab" does not; an
  // empty root holds every path.
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

std::chrono::seconds ParseTimeout(std::string_view header) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view item = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() : comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Entries are tried in order and the first usable one wins. "Second-0", negatives and
    // unreadable counts are skipped; an overflowing count gives the cap, and "Second-999999999" is
    // capped to 604800 s.
    if (item == "Infinite") return kMaxTimeout;
    if (item.starts_with("Second-")) {
      long long n = 0;
      auto digits = item.substr(7);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return kMaxTimeout;
      if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) continue;
      return std::min(std::chrono::seconds(n), kMaxTimeout);
    }
  }
  return kDefaultTimeout;
}

// The caller must hold mu_. It is const because locks_ is mutable, so read-only queries can drop
// expired entries too.
void LockTable::sweepLocked() const {
  const auto now = now_();
  std::erase_if(locks_, [&](const Lock& l) { return l.expires <= now; });
}

std::expected<Lock, LockRefusal> LockTable::Acquire(std::string_view path, bool shared, bool deep,
                                                    std::string ownerXml, std::chrono::seconds timeout) {
  std::lock_guard g(mu_);
  sweepLocked();
  for (const auto& l : locks_) {
    // Locks meet when one covers the other's root.
    bool meet = Covers(l, path) || (deep && IsWithin(l.root, path));
    // An exclusive deep lock on "a" refuses even a shared request on "a/b". A shallow request on
    // "a" does not meet a lock on "a/b".
    if (meet && (!shared || !l.shared)) return std::unexpected(LockRefusal::Conflict);
  }
  // The table keeps one copy and the caller gets another, so later refreshes change only the
  // stored one.
  Lock l{NewToken(), std::string(path), deep, shared, std::move(ownerXml), timeout, now_() + timeout};
  locks_.push_back(l);
  return l;
}

std::expected<Lock, LockRefusal> LockTable::Refresh(std::string_view token, std::string_view path,
                                                    std::chrono::seconds timeout) {
  std::lock_guard g(mu_);
  sweepLocked();
  for (auto& l : locks_) {
    if (l.token != token || !Covers(l, path)) continue;
    l.timeout = timeout;
    l.expires = now_() + timeout;
    return l;
  }
  return std::unexpected(LockRefusal::NoSuchLock);
}

void LockTable::MarkMadeEmpty(std::string_view token) {
  std::lock_guard g(mu_);
  for (auto& l : locks_)
    if (l.token == token) l.madeEmpty = true;
}

bool LockTable::Release(std::string_view token, std::string_view path) {
  std::lock_guard g(mu_);
  sweepLocked();
  auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Lock& l) { return l.token == token && Covers(l, path); });
  if (it == locks_.end()) return false;
  locks_.erase(it);
  return true;
}

std::vector<Lock> LockTable::Covering(std::string_view path) const {
  std::lock_guard g(mu_);
  sweepLocked();
  std::vector<Lock> out;
  for (const auto& l : locks_)
    if (Covers(l, path)) out.push_back(l);
  return out;
}

std::vector<Lock> LockTable::Touching(std::string_view path) const {
  std::lock_guard g(mu_);
  sweepLocked();
  std::vector<Lock> out;
  for (const auto& l : locks_)
    if (Covers(l, path) || IsWithin(l.root, path)) out.push_back(l);
  return out;
}

void LockTable::Forget(std::string_view path) {
  std::lock_guard g(mu_);
  // With an empty path, every lock is dropped.
  std::erase_if(locks_, [&](const Lock& l) { return IsWithin(l.root, path); });
}

}  // namespace pelmor::dav
