#pragma once
// The request parser of the connection: Beast's HTTP/1 syntax engine with
// our own storage. Fields go straight into Headers (no per-field size cap:
// only the head limit bounds them), and body bytes go straight into the
// buffer the body reader lends for each read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "net/headers.h"

namespace pelmor::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  Headers headers;

  // Where the next body bytes go; Produced() tells how many arrived.
  void LendBuffer(std::span<char> out) {
    out_ = out;
    produced_ = 0;
  }
  size_t Produced() const { return produced_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int ver,
                       error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = ver;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Take(string_view body, error_code& ec);

  std::span<char> out_;
  size_t produced_ = 0;
};

}  // namespace pelmor::http
