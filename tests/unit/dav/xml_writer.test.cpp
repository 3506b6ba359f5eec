/*
 * Tests the helpers that write WebDAV multistatus XML: text escaping, href percent-encoding, empty
 * elements for a qualified name, and ResponseBuilder, which groups property XML by HTTP status
 * under one response element.
 */
#include "dav/xml_writer.h"

#include <gtest/gtest.h>

namespace pelmor::dav {
namespace {

TEST(XmlWriter, EscapesNamesAndHrefs) {
  EXPECT_EQ(XmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  // Slashes stay as they are; spaces, non-ASCII bytes, % itself, # and ? are encoded.
  EXPECT_EQ(EncodeHref("/dav/a b/caf\xC3\xA9/100%/x#y?z"), "/dav/a%20b/caf%C3%A9/100%25/x%23y%3Fz");
  EXPECT_EQ(EmptyElement({"DAV:", "getetag"}), "<D:getetag/>");
  // DAV: uses the fixed prefix D. Any other namespace gets prefix p declared on the element with
  // its URI escaped, and no namespace gets xmlns="".
  EXPECT_EQ(EmptyElement({"urn:a&b", "x"}), "<p:x xmlns:p=\"urn:a&amp;b\"/>");
  EXPECT_EQ(EmptyElement({"", "bare"}), "<bare xmlns=\"\"/>");
}

TEST(XmlWriter, GroupsPropertiesByStatus) {
  ResponseBuilder r("/dav/a%20b");
  r.Add(200, "<D:getetag>&quot;1&quot;</D:getetag>");
  r.Add(404, "<p:x xmlns:p=\"urn:x\"/>");
  r.Add(200, "<D:displayname>a b</D:displayname>");
  // Properties added with the same status share one propstat and keep their order of addition.
  // Each status line carries its reason text.
  EXPECT_EQ(r.Finish(),
            "<D:response><D:href>/dav/a%20b</D:href>"
            "<D:propstat><D:prop><D:getetag>&quot;1&quot;</D:getetag><D:displayname>a b</D:displayname></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
            "<D:propstat><D:prop><p:x xmlns:p=\"urn:x\"/></D:prop>"
            "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>");
}

}  // namespace
}  // namespace pelmor::dav
