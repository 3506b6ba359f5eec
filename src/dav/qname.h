#pragma once
// A property or element name: its namespace URI and local name.

#include <compare>
#include <string>

namespace pelmor::dav {

inline constexpr const char* kDavNs = "DAV:";

struct QName {
  std::string ns;
  std::string name;
  auto operator<=>(const QName&) const = default;
  bool IsDav(std::string_view local) const { return ns == kDavNs && name == local; }
};

}  // namespace pelmor::dav
