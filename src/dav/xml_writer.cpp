/*
 * Builds the WebDAV XML answers as plain strings. XmlEscape and StatusLine are the leaf helpers,
 * and OpenTag and CloseTag give a property name its prefix and namespace declaration. EmptyElement
 * and ElementWith build property elements from those tags. ResponseBuilder gathers finished
 * property elements per status into propstats for one href, and Multistatus joins finished
 * responses under one root that declares D for DAV:.
 */
#include "dav/xml_writer.h"

#include "common/percent_encode.h"
#include "net/status_text.h"

namespace pelmor::dav {

std::string XmlEscape(std::string_view text) {
  std::string out;
  // The result is never shorter than the input, so this reserve is only a lower bound; each escape
  // grows the string further.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EncodeHref(std::string_view path) {
  return PercentEncode(path, "/!$'()*+,;=:@");
}

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::StatusText(status));
}

namespace {

// Built by appending: the compiler's overlap warning for "lit" + string is noise here.
std::string OpenTag(const QName& name, std::string_view close) {
  std::string out = "<";
  if (name.ns == kDavNs) out += "D:";
  else if (!name.ns.empty()) out += "p:";
  out += XmlEscape(name.name);
  // A name without a namespace gets xmlns="" to reset any default namespace in scope; e.g. {ns
  // "urn:x", name "color"} instead gives <p:color xmlns:p="urn:x" followed by close.
  if (name.ns.empty()) out += " xmlns=\"\"";
  else if (name.ns != kDavNs) out.append(" xmlns:p=\"").append(XmlEscape(name.ns)).append("\"");
  out += close;
  return out;
}

std::string CloseTag(const QName& name) {
  std::string out = "</";
  if (name.ns == kDavNs) out += "D:";
  else if (!name.ns.empty()) out += "p:";
  out += XmlEscape(name.name);
  out += ">";
  return out;
}

}  // namespace

std::string EmptyElement(const QName& name) { return OpenTag(name, "/>"); }

std::string ElementWith(const QName& name, std::string_view inner) {
  // Empty content gives the self-closing form rather than an open and close pair.
  if (inner.empty()) return EmptyElement(name);
  return OpenTag(name, ">") + std::string(inner) + CloseTag(name);
}

void ResponseBuilder::Add(int status, std::string element) {
  // Statuses keep the order they were first added in, and each later element of a status is
  // appended to its group, so one status yields one propstat.
  for (auto& g : groups_) {
    if (g.first == status) {
      g.second += element;
      return;
    }
  }
  groups_.emplace_back(status, std::move(element));
}

std::string ResponseBuilder::Finish() const {
  std::string out = "<D:response><D:href>" + XmlEscape(href_) + "</D:href>";
  for (const auto& [status, elements] : groups_)
    out += "<D:propstat><D:prop>" + elements + "</D:prop><D:status>" + StatusLine(status) +
           "</D:status></D:propstat>";
  out += "</D:response>";
  return out;
}

std::string Multistatus(const std::vector<std::string>& responses) {
  // The extra 128 bytes cover the XML head and the root's open and close tags around the
  // responses.
  size_t size = 128;
  for (const auto& r : responses) size += r.size();
  std::string out;
  out.reserve(size);
  out += kXmlHead;
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& r : responses) out += r;
  out += "</D:multistatus>\n";
  return out;
}

std::string StatusResponse(std::string_view href, int status) {
  return "<D:response><D:href>" + XmlEscape(href) + "</D:href><D:status>" + StatusLine(status) +
         "</D:status></D:response>";
}

std::string ErrorBody(std::string_view davCondition) {
  return std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:" + std::string(davCondition) + "/></D:error>\n";
}

}  // namespace pelmor::dav
