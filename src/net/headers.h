#pragma once
// An ordered list of header fields with case-insensitive names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace pelmor::http {

// Header names compare without regard to ASCII case.
using pelmor::EqualFold;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Room for the fields of a usual request or answer, so that adding them
  // does not move the ones before again and again.
  Headers() { fields_.reserve(16); }

  // The first value of the field, if present.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& f : fields_)
      if (EqualFold(f.first, name)) return std::string_view(f.second);
    return std::nullopt;
  }
  std::string_view GetOr(std::string_view name, std::string_view fallback = {}) const {
    auto v = Get(name);
    return v ? *v : fallback;
  }
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value) {
    Del(name);
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }
  void Del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  }
  void Clear() { fields_.clear(); }

  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace pelmor::http
