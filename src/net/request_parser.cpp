#include "net/request_parser.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace pelmor::http {

size_t RequestParser::Take(string_view body, error_code& ec) {
  size_t room = out_.size() - produced_;
  size_t n = std::min(room, body.size());
  if (n > 0) std::memcpy(out_.data() + produced_, body.data(), n);
  produced_ += n;
  // The lent buffer is full: the parser stops and keeps the rest for the next read.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace pelmor::http
