#pragma once
// Short-lived download tokens: a browser that cannot send the password with
// a plain link asks for a token bound to one file name and presents it once.
// Tokens live in memory only.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace pelmor::server {

struct DownloadToken {
  std::string Token;     // 64 lower-case hexadecimal characters
  std::string Filename;  // the name exactly as the client gave it
  std::chrono::system_clock::time_point ExpiresAt;
};

class TokenManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;
  // Stops the sweep and waits for its thread.
  ~TokenManager();

  // A new token for the name, valid for the manager's lifetime; fails only
  // when the system's random source does.
  Result<DownloadToken> GenerateToken(std::string_view filename);
  // True when the token exists, has not expired (it is valid up to and
  // including ExpiresAt) and was made for exactly this name. An expired
  // token is forgotten on the spot.
  bool ValidateToken(std::string_view token, std::string_view filename);
  // Forgets the token; an unknown one is no error.
  void RevokeToken(std::string_view token);

  // How many tokens are held, expired ones not yet swept included.
  size_t size() const;

 private:
  friend std::unique_ptr<TokenManager> NewTokenManager(std::chrono::nanoseconds, Clock, std::chrono::nanoseconds);
  TokenManager(std::chrono::nanoseconds lifetime, Clock now);

  void cleanupLoop(std::chrono::nanoseconds every);
  void cleanup();

  std::map<std::string, DownloadToken, std::less<>> tokens;
  mutable std::shared_mutex mutex;
  std::chrono::nanoseconds expiration;
  Clock now_;

  // The sweep's thread and how to stop it.
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// A new, empty manager whose tokens live for `lifetime`; its sweep starts
// at once and removes expired tokens every `sweepEvery`. `now` defaults to
// the system clock; tests pass their own.
std::unique_ptr<TokenManager> NewTokenManager(std::chrono::nanoseconds lifetime, TokenManager::Clock now = {},
                                              std::chrono::nanoseconds sweepEvery = std::chrono::seconds(300));

}  // namespace pelmor::server
