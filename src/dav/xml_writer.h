#pragma once
// The XML answers of the WebDAV routes, written as text. Every answer uses
// the prefix "D" for DAV: and never a default namespace, so property
// elements kept verbatim (which declare their own namespaces) fit anywhere.

#include <string>
#include <string_view>
#include <vector>

#include "dav/qname.h"

namespace pelmor::dav {

// Text escaped for element content and attribute values.
std::string XmlEscape(std::string_view text);
// A path's segments percent-encoded for an href ("/" kept).
std::string EncodeHref(std::string_view path);
// "HTTP/1.1 404 Not Found".
std::string StatusLine(int status);

// An empty element for a property name: "<D:x/>" for DAV: names,
// "<p:x xmlns:p=\"ns\"/>" otherwise, and "<x xmlns=\"\"/>" without namespace.
std::string EmptyElement(const QName& name);
// The same element around already escaped or serialized content.
std::string ElementWith(const QName& name, std::string_view inner);

// One response of a multistatus: propstats grouped by status.
class ResponseBuilder {
 public:
  explicit ResponseBuilder(std::string href) : href_(std::move(href)) {}
  // Adds a property element (complete XML) under status.
  void Add(int status, std::string element);
  std::string Finish() const;

 private:
  std::string href_;
  std::vector<std::pair<int, std::string>> groups_;  // status, concatenated elements
};

inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// The whole multistatus document around the responses.
std::string Multistatus(const std::vector<std::string>& responses);
// A response for a status of the whole resource: <D:response><D:href/><D:status/></D:response>.
std::string StatusResponse(std::string_view href, int status);
// <D:error><D:cond/></D:error>, the body of a refusal that names a precondition.
std::string ErrorBody(std::string_view davCondition);

}  // namespace pelmor::dav
