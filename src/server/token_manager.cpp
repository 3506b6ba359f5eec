/*
 * Issues random hexadecimal download tokens bound to one file name, held in a map behind a shared
 * mutex. NewTokenManager builds a manager and starts a sweeper thread that drops expired tokens on
 * a steady tick until the destructor sets stopping_, wakes it and joins. Expiry uses the
 * injectable clock now_, while the sweep's pacing uses the steady clock.
 */
#include "server/token_manager.h"

#include <cerrno>

#include <sys/random.h>

namespace pelmor::server {
namespace {

Status FillRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0) {
      // A signal interrupted the call, so retry; a short read just advances got.
      if (errno == EINTR) continue;
      int err = errno;
      return Fail(Error("getrandom: " + Error::ErrnoText(err), Error::KindOf(err)));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::unique_ptr<TokenManager> NewTokenManager(std::chrono::nanoseconds lifetime, TokenManager::Clock now,
                                              std::chrono::nanoseconds sweepEvery) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<TokenManager> m(new TokenManager(lifetime, std::move(now)));
  // The thread holds a raw pointer; the destructor joins it before the manager is freed.
  m->sweeper_ = std::thread([mgr = m.get(), sweepEvery] { mgr->cleanupLoop(sweepEvery); });
  return m;
}

TokenManager::TokenManager(std::chrono::nanoseconds lifetime, Clock now)
    : expiration(lifetime), now_(std::move(now)) {}

TokenManager::~TokenManager() {
  {
    std::lock_guard lock(stopMutex_);
    // Set under stopMutex_ so the sweeper cannot miss it between its predicate check and its wait.
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<DownloadToken> TokenManager::GenerateToken(std::string_view filename) {
  unsigned char raw[32];
  if (auto st = FillRandom(raw, sizeof raw); !st) return Fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    // High nibble then low: byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  DownloadToken t{std::move(text), std::string(filename),
                  now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(expiration)};
  {
    std::unique_lock lock(mutex);
    tokens[t.Token] = t;
  }
  return t;
}

bool TokenManager::ValidateToken(std::string_view token, std::string_view filename) {
  DownloadToken t;
  {
    std::shared_lock lock(mutex);
    auto it = tokens.find(token);
    if (it == tokens.end()) return false;
    // Copied out so the expiry check runs without the lock; RevokeToken then takes it exclusively.
    t = it->second;
  }
  // Strictly later, so a token is still valid at exactly ExpiresAt; cleanup keeps the same
  // boundary with <.
  if (now_() > t.ExpiresAt) {
    RevokeToken(token);
    return false;
  }
  return t.Filename == filename;
}

void TokenManager::RevokeToken(std::string_view token) {
  std::unique_lock lock(mutex);
  if (auto it = tokens.find(token); it != tokens.end()) tokens.erase(it);
}

size_t TokenManager::size() const {
  std::shared_lock lock(mutex);
  return tokens.size();
}

// Ticks every `every`, the first time one interval after the start, until
// the manager is destroyed.
void TokenManager::cleanupLoop(std::chrono::nanoseconds every) {
  auto next = std::chrono::steady_clock::now() + every;
  std::unique_lock lock(stopMutex_);
  while (!stopCv_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    cleanup();
    lock.lock();
    // Like a ticker, drop the ticks that a stalled machine missed.
    next += every;
    while (next <= std::chrono::steady_clock::now()) next += every;
  }
}

void TokenManager::cleanup() {
  auto now = now_();
  std::unique_lock lock(mutex);
  std::erase_if(tokens, [&](const auto& kv) { return kv.second.ExpiresAt < now; });
}

}  // namespace pelmor::server
