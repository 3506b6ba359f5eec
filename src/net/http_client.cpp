#include "net/http_client.h"

#include <utility>  // before Asio (coroutine support in 1.74)

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <charconv>

namespace pelmor::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A response head larger than this fails with header_limit, reported as "response head too large".
constexpr size_t kHeaderLimit = 64 * 1024;

std::unexpected<Error> urlError(std::string_view url, std::string_view why) {
  return Fail("parse URL \"" + std::string(url) + "\": " + std::string(why));
}

// The cause of a failed step in the style of the rest of the server's
// errors: lower-case system texts.
std::string causeText(const error_code& ec) {
  // Errors from either system category take their text from Error::ErrnoText, like the server's
  // other errno errors.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category())
    return Error::ErrnoText(ec.value());
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return "connection closed before the response was complete";
  std::string m = ec.message();
  // Only the first letter of a library message is lowered.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 2000 ms gives "2s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Result<ClientURL> ParseClientURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return urlError(url, "missing scheme http://");
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
      return urlError(url, "missing scheme http://");
  // Space, control characters and DEL are refused anywhere in the URL, the fragment included.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return urlError(url, "invalid character in URL");

  ClientURL out;
  out.original = std::string(url);
  std::string_view rest = url.substr(scheme.size());
  size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return urlError(url, "missing ']' in host");
    // The host is kept without its brackets, and "[]" leaves it empty so the address check below
    // refuses it.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return urlError(url, "invalid port");
      portText = after.substr(1);
    }
    error_code ec;
    auto a = asio::ip::make_address(out.host, ec);
    if (ec || !a.is_v6()) return urlError(url, "invalid IPv6 host \"" + out.host + "\"");
  } else {
    // Without brackets the first colon splits host from port, so a bare "::1" leaves an empty host
    // and fails as "missing host".
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (out.host.empty()) return urlError(url, "missing host");
    error_code ec;
    auto a = asio::ip::make_address(out.host, ec);
    if (ec || !a.is_v4()) return urlError(url, "host \"" + out.host + "\" is not an IP address");
  }
  if (!portText.empty()) {
    unsigned port = 0;
    // The whole text must be digits for a value from 1 to 65535. A colon with nothing after it
    // keeps the default port 80.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535)
      return urlError(url, "invalid port \"" + std::string(portText) + "\"");
    out.port = static_cast<uint16_t>(port);
  }

  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

Result<ClientResponse> HttpClient::Get(const ClientURL& url) const { return exchange(url, true); }
Result<ClientResponse> HttpClient::GetStatus(const ClientURL& url) const { return exchange(url, false); }

Result<ClientResponse> HttpClient::exchange(const ClientURL& url, bool readBody) const {
  auto fail = [&](std::string cause, ErrorKind kind = ErrorKind::Other) {
    return Fail("GET " + url.original + ": " + cause, kind);
  };
  error_code ec;
  asio::ip::address address = asio::ip::make_address(url.host, ec);
  if (ec) return fail("invalid host \"" + url.host + "\"");
  asio::ip::tcp::endpoint endpoint(address, url.port);

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.target, 11};
  // The Host header brackets an IPv6 host and carries the port only when it isn't 80. peer always
  // has the port and appears in error texts; for example, "::1" on port 8080 gives "[::1]:8080".
  std::string host = address.is_v6() ? "[" + url.host + "]" : url.host;
  std::string peer = host + ":" + std::to_string(url.port);
  if (url.port != 80) host = peer;
  req.set(bhttp::field::host, host);

  // One private event loop per request: the timer closes the socket when the
  // limit passes, which aborts whichever step is pending.
  asio::io_context ioc(1);
  asio::ip::tcp::socket sock(ioc);
  asio::steady_timer timer(ioc);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options_.maxBody);

  bool timedOut = false;
  error_code result;
  const char* step = "connect";
  // Cancelling the timer lets run() return as soon as the chain ends, without waiting for the
  // limit.
  auto finish = [&](const error_code& e, const char* s) {
    result = e;
    step = s;
    timer.cancel();
  };

  timer.expires_after(options_.timeout);
  timer.async_wait([&](const error_code& e) {
    // A cancelled wait arrives with an error and does nothing.
    if (e) return;
    timedOut = true;
    error_code ignored;
    sock.close(ignored);
  });
  sock.async_connect(endpoint, [&](const error_code& e) {
    if (e) return finish(e, "connect");
    bhttp::async_write(sock, req, [&](const error_code& we, size_t) {
      if (we) return finish(we, "send request");
      bhttp::async_read_header(sock, buffer, parser, [&](const error_code& he, size_t) {
        // For GetStatus a clean head ends the exchange with no error, and the body stays unread.
        if (he || !readBody) return finish(he, "read response");
        // Checked here because this Beast version lets a declared length
        // pass its own body limit.
        if (auto length = parser.content_length(); length && *length > options_.maxBody)
          return finish(bhttp::error::body_limit, "read response");
        bhttp::async_read(sock, buffer, parser,
                          [&](const error_code& be, size_t) { finish(be, "read response"); });
      });
    });
  });
  ioc.run();

  if (result) {
    // timedOut is checked first, so the error the closed socket gave the pending step is reported
    // as a timeout.
    if (timedOut) return fail("no complete response within " + durationText(options_.timeout), ErrorKind::Timeout);
    if (result == bhttp::error::body_limit)
      return fail("response body larger than " + std::to_string(options_.maxBody) + " bytes");
    if (result == bhttp::error::header_limit) return fail("response head too large");
    return fail(std::string(step) + " " + peer + ": " + causeText(result));
  }

  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  // The body is moved out only when it was read; otherwise it stays empty.
  if (readBody) out.body = std::move(parser.get().body());
  return out;
}

}  // namespace pelmor::http
