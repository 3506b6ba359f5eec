/*
 * Tests the parsers for WebDAV request bodies. PROPFIND yields allprop, propname or a list of
 * named properties; PROPPATCH yields set and remove operations, each value kept as standalone XML;
 * LOCK yields scope, type and owner. Malformed or wrong bodies fail with InvalidName and bodies
 * over kMaxXmlBody with TooLarge. A document type that declares entities is refused without
 * expanding or fetching them.
 */
#include "dav/xml_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace pelmor::dav {
namespace {

TEST(ParsePropfind, ReadsTheThreeForms) {
  // An empty body is read as allprop.
  auto empty = ParsePropfind("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, PropfindRequest::Kind::AllProp);

  auto names = ParsePropfind("<propfind xmlns='DAV:'><propname/></propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, PropfindRequest::Kind::PropName);

  auto props = ParsePropfind(
      "<?xml version='1.0'?><D:propfind xmlns:D='DAV:' xmlns:x='urn:x'>"
      "<D:prop><D:getetag/><x:color/><plain xmlns=''/></D:prop></D:propfind>");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->kind, PropfindRequest::Kind::Prop);
  // QName pairs a namespace URI with a local name. xmlns='' puts an element in no namespace, shown
  // as an empty URI.
  EXPECT_EQ(props->props, (std::vector<QName>{{"DAV:", "getetag"}, {"urn:x", "color"}, {"", "plain"}}));

  // include adds named properties on top of allprop, so props is filled while kind stays AllProp.
  auto include = ParsePropfind("<propfind xmlns='DAV:'><allprop/><include><quota-used-bytes/></include></propfind>");
  ASSERT_TRUE(include);
  EXPECT_EQ(include->kind, PropfindRequest::Kind::AllProp);
  EXPECT_EQ(include->props, (std::vector<QName>{{"DAV:", "quota-used-bytes"}}));
}

TEST(ParsePropfind, RefusesWhatIsNoPropfind) {
  for (const char* bad : {
           "<propfind xmlns='DAV:'><prop>",                         // not well-formed
           "<propfind xmlns='DAV:'><prop><x:a xmlns:x=''/></prop></propfind>",  // an empty prefix binding
           "<propfind><allprop/></propfind>",                      // not in DAV:
           "<propfind xmlns='DAV:'/>",                             // asks for nothing
           "<propfind xmlns='DAV:'><allprop/><propname/></propfind>",
           "<lockinfo xmlns='DAV:'/>",
           "garbage",
       }) {
    auto got = ParsePropfind(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidName) << bad;
    }
  }
  // The text is not XML at all, yet the error kind is TooLarge, so the size limit is checked
  // before well-formedness; one byte over is enough.
  auto big = ParsePropfind(std::string(kMaxXmlBody + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::TooLarge);
}

TEST(ParseXml, EntitiesAreNeverExpandedNorFetched) {
  // A file the external entity names: its contents must never come back.
  const std::string secret = testing::TempDir() + "/dav-secret.txt";
  std::ofstream(secret) << "TOP-SECRET";
  // laughs builds entities a through k, each naming the previous one ten times. Full expansion of
  // &k; would therefore be 10^11 characters.
  std::string laughs;
  char prev = 'a';
  // A billion laughs: each entity names the one before ten times.
  laughs = "<?xml version='1.0'?><!DOCTYPE propertyupdate [<!ENTITY a 'aaaaaaaaaa'>";
  // prev trails c by one letter, so each new entity refers only to the entity just declared.
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    laughs += std::string("<!ENTITY ") + c + " '";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + prev + ";";
    laughs += "'>";
  }
  laughs += "]><propertyupdate xmlns='DAV:'><set><prop><x xmlns='urn:x'>&k;</x></prop></set></propertyupdate>";
  // external names a local file through a SYSTEM entity, and network names an external DTD on a
  // local port. Neither may be read.
  const std::string external =
      "<?xml version='1.0'?><!DOCTYPE propertyupdate [<!ENTITY s SYSTEM 'file://" + secret +
      "'>]><propertyupdate xmlns='DAV:'><set><prop><x xmlns='urn:x'>&s;</x></prop></set></propertyupdate>";
  const std::string network =
      "<?xml version='1.0'?><!DOCTYPE propertyupdate SYSTEM 'http://127.0.0.1:1/evil.dtd'>"
      "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='urn:x'>y</x></prop></set></propertyupdate>";
  // Each body must fail within one second with InvalidName, and the error text must not contain
  // the file's contents.
  for (const std::string& body : {laughs, external, network}) {
    auto start = std::chrono::steady_clock::now();
    auto got = ParseProppatch(body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(got) << body.substr(0, 80);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidName);
    EXPECT_EQ(got.error().message().find("TOP-SECRET"), std::string::npos);
  }
}

// Two set values and one remove come back as three entries in document order. The remove entry
// carries only a name.
TEST(ParseProppatch, KeepsEachValueAsASelfContainedElement) {
  auto got = ParseProppatch(
      "<?xml version='1.0' encoding='utf-8'?>"
      "<D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'>"
      "<D:set><D:prop><Z:author><Z:name>A &amp; B</Z:name></Z:author>"
      "<plain xmlns=''>x</plain></D:prop></D:set>"
      "<D:remove><D:prop><Z:old/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, (QName{"urn:z", "author"}));
  EXPECT_FALSE((*got)[0].remove);
  // The namespace declared on the document's root travels with the value.
  EXPECT_EQ((*got)[0].xml, "<Z:author xmlns:Z=\"urn:z\"><Z:name>A &amp; B</Z:name></Z:author>");
  EXPECT_EQ((*got)[1].name, (QName{"", "plain"}));
  EXPECT_EQ((*got)[1].xml, "<plain xmlns=\"\">x</plain>");  // no namespace, whatever surrounds it
  EXPECT_TRUE((*got)[2].remove);
  EXPECT_EQ((*got)[2].name, (QName{"urn:z", "old"}));
}

// Both lockscope and locktype are required. The owner element is copied as a standalone element
// with its namespace declared on it, the same way PROPPATCH values are.
TEST(ParseLockInfo, ReadsScopeAndOwner) {
  auto got = ParseLockInfo(
      "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner><D:href>mailto:me@example.org</D:href></D:owner></D:lockinfo>");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->shared);
  EXPECT_EQ(got->ownerXml, "<D:owner xmlns:D=\"DAV:\"><D:href>mailto:me@example.org</D:href></D:owner>");
  EXPECT_FALSE(ParseLockInfo("<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope></lockinfo>"));  // no type
  EXPECT_FALSE(ParseLockInfo("<lockinfo xmlns='DAV:'><locktype><write/></locktype></lockinfo>"));  // no scope
}

}  // namespace
}  // namespace pelmor::dav
