/*
 * Reads PROPFIND, PROPPATCH and LOCK bodies into plain structs. ParseBody runs libxml2 over the
 * whole body with network access off and rejects any DTD. Each Parse function then checks the DAV:
 * root element and walks its element children, naming them with NameOf and turning subtrees into
 * text with Serialize. The libxml document is owned by Doc and freed when the function returns, so
 * only copied strings leave it.
 */
#include "dav/xml_request.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace pelmor::dav {
namespace {

// A deleter that lets unique_ptr free a libxml document on every return path.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Error Bad(std::string message) { return Error("invalid XML body: " + message, ErrorKind::InvalidName); }

// Parses a whole body: well-formed, namespace-well-formed, no DTD at all.
Result<Doc> ParseBody(std::string_view body) {
  // The size is checked before any parsing, which also keeps the int cast below in range.
  if (body.size() > kMaxXmlBody) return Fail(Error("XML body too large", ErrorKind::TooLarge));
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return Fail(Bad("no parser"));
  // NONET: nothing is fetched; without NOENT and DTDLOAD entities stay unexpanded.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  Doc doc(xmlCtxtReadMemory(ctxt, body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  // These flags are read before xmlFreeParserCtxt releases the context that holds them; a non-null
  // document alone is not taken as well-formed.
  const bool ok = ctxt->wellFormed && ctxt->nsWellFormed;
  xmlFreeParserCtxt(ctxt);
  if (!doc || !ok) return Fail(Bad("not well-formed"));
  // This check runs after parsing, so even an unused internal subset fails the whole body.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return Fail(Bad("document type declarations are not accepted"));
  if (xmlDocGetRootElement(doc.get()) == nullptr) return Fail(Bad("no root element"));
  return doc;
}

std::string NsOf(const xmlNode* n) {
  // An element with no namespace gets "", so it never matches a DAV: name.
  return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "";
}

QName NameOf(const xmlNode* n) { return {NsOf(n), reinterpret_cast<const char*>(n->name)}; }

bool IsDav(const xmlNode* n, std::string_view local) {
  // Returns false for null and for any node that is not an element.
  return n && n->type == XML_ELEMENT_NODE && NameOf(n).IsDav(local);
}

// The element children of n.
std::vector<xmlNode*> Elements(const xmlNode* n) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

// The element as XML text, copied into a document of its own first so that
// every namespace it uses is declared on it.
std::string Serialize(const xmlNode* n) {
  Doc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(n), doc.get(), 1);
  // An element that fails to copy gives an empty string.
  if (copy == nullptr) return {};
  xmlDocSetRootElement(doc.get(), copy);
  xmlBufferPtr buf = xmlBufferCreate();
  // Level 0 and format 0: the element is written with no added indentation or line breaks.
  xmlNodeDump(buf, doc.get(), copy, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return out;
}

}  // namespace

Result<PropfindRequest> ParsePropfind(std::string_view body) {
  PropfindRequest out;
  // A body of only blanks and line breaks is the default request: AllProp with no names.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto doc = ParseBody(body);
  if (!doc) return Fail(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!IsDav(root, "propfind")) return Fail(Bad("expected DAV:propfind"));
  bool seen = false;
  for (xmlNode* c : Elements(root)) {
    // The children of include join props wherever include stands relative to allprop.
    if (IsDav(c, "include")) {
      for (xmlNode* p : Elements(c)) out.props.push_back(NameOf(p));
      continue;
    }
    PropfindRequest::Kind kind;
    if (IsDav(c, "allprop")) kind = PropfindRequest::Kind::AllProp;
    else if (IsDav(c, "propname")) kind = PropfindRequest::Kind::PropName;
    else if (IsDav(c, "prop")) kind = PropfindRequest::Kind::Prop;
    else continue;  // unknown elements are ignored
    // Exactly one of the three may appear; unknown siblings do not count.
    if (seen) return Fail(Bad("more than one of allprop, propname and prop"));
    seen = true;
    out.kind = kind;
    if (kind == PropfindRequest::Kind::Prop)
      for (xmlNode* p : Elements(c)) out.props.push_back(NameOf(p));
  }
  if (!seen) return Fail(Bad("propfind names nothing to find"));
  return out;
}

Result<std::vector<PropUpdate>> ParseProppatch(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return Fail(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!IsDav(root, "propertyupdate")) return Fail(Bad("expected DAV:propertyupdate"));
  std::vector<PropUpdate> out;
  for (xmlNode* c : Elements(root)) {
    const bool remove = IsDav(c, "remove");
    if (!remove && !IsDav(c, "set")) continue;
    for (xmlNode* prop : Elements(c)) {
      // Children of set or remove other than DAV:prop are skipped, as are other children of the
      // root.
      if (!IsDav(prop, "prop")) continue;
      for (xmlNode* p : Elements(prop)) {
        PropUpdate u;
        u.remove = remove;
        u.name = NameOf(p);
        // Only a set carries element text, such as <x:color xmlns:x="urn:x">red</x:color>; a
        // remove leaves xml empty.
        if (!remove) u.xml = Serialize(p);
        out.push_back(std::move(u));
      }
    }
  }
  if (out.empty()) return Fail(Bad("propertyupdate changes nothing"));
  return out;
}

Result<LockRequest> ParseLockInfo(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return Fail(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!IsDav(root, "lockinfo")) return Fail(Bad("expected DAV:lockinfo"));
  LockRequest out;
  bool scope = false, type = false;
  for (xmlNode* c : Elements(root)) {
    if (IsDav(c, "lockscope")) {
      for (xmlNode* s : Elements(c)) {
        // With several scope elements, the last one read decides shared.
        if (IsDav(s, "shared")) out.shared = true, scope = true;
        else if (IsDav(s, "exclusive")) out.shared = false, scope = true;
      }
    } else if (IsDav(c, "locktype")) {
      for (xmlNode* t : Elements(c))
        if (IsDav(t, "write")) type = true;
    } else if (IsDav(c, "owner")) {
      // The whole owner element is kept, tags included, for ActiveLockXml to insert.
      out.ownerXml = Serialize(c);
    }
  }
  if (!scope) return Fail(Bad("lockinfo without a lock scope"));
  // A locktype that names no DAV:write fails here.
  if (!type) return Fail(Bad("only write locks are supported"));
  return out;
}

}  // namespace pelmor::dav
