#pragma once
// A small blocking HTTP/1.1 client for GET requests to other servers of this
// system on the local network. Each request opens its own connection, sends
// no headers but Host, and must finish as a whole (connect, send, response
// head and body) within one time limit. Hosts are IP address literals only:
// peers are always known by the address they advertised.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::http {

struct ClientURL {
  std::string host;       // the address literal; IPv6 without brackets
  uint16_t port = 80;
  std::string target;     // path and query, at least "/"
  std::string original;   // the URL as given, for error texts
};

// Parses "http://<IPv4>[:port][/path]" or "http://[<IPv6>][:port][/path]".
Result<ClientURL> ParseClientURL(std::string_view url);

struct ClientResponse {
  int status = 0;
  std::string body;  // empty when the body was not read
};

struct ClientOptions {
  std::chrono::milliseconds timeout{2000};  // for the whole exchange
  size_t maxBody = 1 << 20;                 // larger bodies fail the request
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {}) : options_(options) {}

  // GET and read the whole body. Errors read "GET <url>: <cause>"; a passed
  // time limit has kind Timeout.
  Result<ClientResponse> Get(const ClientURL& url) const;
  // GET that stops after the response head and leaves the body unread.
  Result<ClientResponse> GetStatus(const ClientURL& url) const;

  const ClientOptions& options() const { return options_; }

 private:
  Result<ClientResponse> exchange(const ClientURL& url, bool readBody) const;

  ClientOptions options_;
};

}  // namespace pelmor::http
