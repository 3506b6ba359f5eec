/*
 * Pulls the password from an HTTP Basic Authorization value by checking the scheme, decoding the
 * Base64 and splitting at the first colon.
 */
#include "server/basic_credentials.h"

#include <sodium.h>

#include "net/headers.h"

namespace pelmor::server {

std::optional<std::string> BasicPassword(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() || !http::EqualFold(header.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view encoded = header.substr(kScheme.size());
  // libsodium 1.0.18 takes bytes from 0x80 up for Base64 digits, so the
  // alphabet is checked here first.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (encoded.find_first_not_of(kAlphabet) != std::string_view::npos) return std::nullopt;
  // Decoded Base64 is shorter than its text, so a buffer of the text's size always holds it.
  std::string decoded(encoded.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Decoding may stop before the end; any unread rest makes the whole value invalid.
  if (end != encoded.data() + encoded.size()) return std::nullopt;
  decoded.resize(len);
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Colons after the first stay in the password, and "user:" gives an empty one.
  return decoded.substr(colon + 1);
}

}  // namespace pelmor::server
