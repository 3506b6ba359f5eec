#pragma once
// The XML bodies clients send with PROPFIND, PROPPATCH and LOCK, read with a
// real parser that never fetches anything and never expands entities: a
// body with a document type declaration is refused outright, so neither an
// external entity nor an entity bomb gets a chance. Every failure is
// ErrorKind::InvalidName (a 400 for the client).

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dav/qname.h"

namespace pelmor::dav {

// The largest request body read; more is refused before parsing.
inline constexpr size_t kMaxXmlBody = 1 << 20;

struct PropfindRequest {
  enum class Kind { AllProp, PropName, Prop };
  Kind kind = Kind::AllProp;
  std::vector<QName> props;  // for Prop, and the extra names of allprop's include
};
// An empty body asks for all properties.
Result<PropfindRequest> ParsePropfind(std::string_view body);

struct PropUpdate {
  bool remove = false;
  QName name;
  std::string xml;  // for a set: the property element, its namespaces declared on itself
};
// The updates of a propertyupdate in document order.
Result<std::vector<PropUpdate>> ParseProppatch(std::string_view body);

struct LockRequest {
  bool shared = false;
  std::string ownerXml;  // the owner element as sent, self-contained; "" when none
};
// An empty body is a refresh and is not parsed here.
Result<LockRequest> ParseLockInfo(std::string_view body);

}  // namespace pelmor::dav
