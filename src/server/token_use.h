#pragma once
// How a download answered under a download token spends it. A player or a
// resuming downloader asks for many byte ranges of one file, so a partial
// answer (206) leaves the token valid for the rest of its life, and so does
// "not modified" (304), with which a browser's cache confirms a range it
// holds before it asks for the next. Any other answer, above all the whole
// file, spends it.

#include <string>

#include "http/answers.h"
#include "server/token_manager.h"

namespace pelmor::server {

// The writer a download handler answers through once the token was
// accepted. Passes everything through; unless the answer is a 206 or 304, it
// forgets the token just before the last byte of a sent file leaves, or at
// the latest when it is destroyed (the handler returned). Buffered answers
// reach the client only after that; a sent file would otherwise be complete
// at the client a moment before the handler returns, and a quick second
// request could still use the token. Requests that come while a whole-file
// transfer runs are still served.
class TokenUse : public http::ResponseWriter {
 public:
  TokenUse(http::ResponseWriter& w, TokenManager& tokens, std::string token)
      : w_(w), tokens_(tokens), token_(std::move(token)) {}
  TokenUse(const TokenUse&) = delete;
  TokenUse& operator=(const TokenUse&) = delete;
  ~TokenUse() override;

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override { return w_.Write(data); }
  Status SendFile(int fd, int64_t offset, int64_t count) override;
  bool Started() const override { return w_.Started(); }
  int StatusCode() const override { return w_.StatusCode(); }
  int64_t BodyBytes() const override { return w_.BodyBytes(); }

 private:
  // Whether the answer leaves the token valid.
  bool keepsToken() const { return w_.Started() && (w_.StatusCode() == 206 || w_.StatusCode() == 304); }
  void spend() { tokens_.RevokeToken(token_); }

  http::ResponseWriter& w_;
  TokenManager& tokens_;
  std::string token_;
};

}  // namespace pelmor::server
