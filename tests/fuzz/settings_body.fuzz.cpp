// Bodies of PUT /api/config: DecodeBody never crashes or throws, answers the
// same however the body arrives in pieces, gives an object when it gives
// anything, and the members the handler reads convert without throwing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "server/settings_body.h"
#include "support/chunked_body.h"

namespace {

using namespace pelmor;

using testing_support::ChunkedBody;

std::optional<nlohmann::json> Decode(std::string_view body, size_t chunk) {
  ChunkedBody reader(std::string(body), chunk);
  http::Request r;
  r.body = &reader;
  return server::DecodeBody(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = Decode(body, body.size() + 1);
  auto pieces = Decode(body, data[0] % 13 + 1);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (!whole) return 0;
  if (!whole->is_object() || *whole != *pieces) std::abort();

  // The reads of the settings handler.
  for (const char* key : {"port", "shutdown_minutes"}) {
    auto it = whole->find(key);
    if (it != whole->end() && it->is_number()) (void)server::TruncateNumber(*it);
  }
  for (const char* key : {"enable_delete", "allow_remote_upload", "lan_only", "auto_shutdown"}) {
    auto it = whole->find(key);
    if (it != whole->end() && it->is_boolean()) (void)it->get<bool>();
  }
  for (const char* key : {"shared_dir", "password"}) {
    auto it = whole->find(key);
    if (it != whole->end() && it->is_string()) (void)it->get_ref<const std::string&>();
  }
  (void)whole->dump();
  return 0;
}
