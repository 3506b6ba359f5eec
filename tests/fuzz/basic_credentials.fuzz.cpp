// Authorization header values: BasicPassword never crashes; a value it
// accepts is the scheme and Base64 that encodes back to the same text; and a
// header built from any user name and password gives that password back.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/basic_credentials.h"

namespace {

std::string Encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 1) {
    // A well-formed header around the input: user name up to the first
    // colon, then the password (which may hold more colons).
    size_t colon = rest.find(':');
    std::string user(rest.substr(0, colon == std::string_view::npos ? rest.size() : colon));
    std::string password(colon == std::string_view::npos ? "" : rest.substr(colon + 1));
    static constexpr const char* kSchemes[] = {"Basic ", "basic ", "BASIC ", "bAsIc "};
    std::string header = kSchemes[(data[0] >> 1) & 3] + Encode(user + ":" + password);
    auto got = pelmor::server::BasicPassword(header);
    if (!got || *got != password) std::abort();
    return 0;
  }

  auto got = pelmor::server::BasicPassword(rest);
  if (!got) return 0;
  // Accepted: "basic " in any case, then canonical Base64 of text with a colon
  // whose part after the first colon is the password.
  std::string_view encoded = rest.substr(6);
  std::string decoded(encoded.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    std::abort();
  decoded.resize(len);
  if (Encode(decoded) != encoded) std::abort();
  size_t colon = decoded.find(':');
  if (colon == std::string::npos || decoded.substr(colon + 1) != *got) std::abort();
  return 0;
}
