#pragma once
// Media type and disposition values with parameters, as in Content-Type
// ("multipart/form-data; boundary=x") and Content-Disposition
// ("form-data; name=\"file\"; filename=\"a.txt\""), including the RFC 2231
// forms: extended values (filename*=UTF-8''%e2%82%ac) and continuations
// (title*0=..., title*1=...).

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::http {

struct MediaType {
  std::string type;  // lower case, e.g. "form-data"
  // Lower-case parameter names; an RFC 2231 value replaces a plain one of the
  // same name. Extended values in charsets other than UTF-8 and US-ASCII are
  // left out.
  std::map<std::string, std::string, std::less<>> params;

  std::string Param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  bool HasParam(std::string_view name) const { return params.contains(name); }
};

// An error for a missing or malformed type, a malformed parameter list or a
// parameter given twice with different values.
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace pelmor::http
