#pragma once
// IP address text as the access rules read it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

struct IPAddress {
  // Always 16 bytes; IPv4 addresses are kept in their IPv4-mapped form.
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;  // true for IPv4 and IPv4-mapped IPv6

  // Dotted IPv4, or the canonical IPv6 text (lower case, longest zero run as "::").
  std::string String() const;
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  // The IPv4 bytes; only meaningful when is4.
  std::array<uint8_t, 4> V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }
};

// Parses dotted IPv4 or IPv6 text (no zone, no brackets).
std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace pelmor
