/*
 * Tests ParseDestination, which reads a WebDAV Destination value against this server's host and
 * port and returns the name below /dav, percent-decoded. Absolute URLs on the same host and port
 * and absolute paths are accepted; each refusal carries an ErrorKind that tells apart another
 * server, a path outside /dav, and a malformed value.
 */
#include "dav/destination.h"

#include <gtest/gtest.h>

namespace pelmor::dav {
namespace {

TEST(ParseDestination, GivesTheShareNameOfAUrlOnThisServer) {
  struct Case {
    const char* value;
    const char* name;
  };
  const Case cases[] = {
      {"http://h:8080/dav/a.txt", "a.txt"},
      {"HTTP://H:8080/dav/dir/", "dir"},  // scheme and host compare without case
      {"/dav/x/y%20z.txt", "x/y z.txt"},
      {"http://h:8080/dav/caf%C3%A9", "caf\xC3\xA9"},
      {"http://h:8080/dav/", ""},
      {"http://h:8080/dav", ""},
      {"/dav/a%2Fb", "a/b"},
  };
  // Every case is checked against host h:8080. The empty names show that /dav and /dav/ both map
  // to the share root, and %2F decodes to a slash inside the name.
  for (const auto& c : cases) {
    auto got = ParseDestination(c.value, "h:8080");
    ASSERT_TRUE(got) << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.name) << c.value;
  }
}

TEST(ParseDestination, RefusesByKind) {
  struct Case {
    const char* value;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"http://other:8080/dav/a", ErrorKind::Other},  // another server: 502
      {"http://h:9090/dav/a", ErrorKind::Other},      // another port is another server
      {"http://h:8080/files/a", ErrorKind::Permission},
      {"http://h:8080/davx/a", ErrorKind::Permission},
      {"/api/config", ErrorKind::Permission},
      {"dav/a", ErrorKind::InvalidName},
      {"http:///dav/a", ErrorKind::InvalidName},
      {"/dav/a%zz", ErrorKind::InvalidName},
      {"/dav/a?x=1", ErrorKind::InvalidName},
      {"/dav/a#f", ErrorKind::InvalidName},
  };
  // Permission covers paths on this server outside /dav, including /davx, which only shares a
  // prefix. InvalidName covers relative paths, an empty host, bad escapes, queries and fragments.
  for (const auto& c : cases) {
    auto got = ParseDestination(c.value, "h:8080");
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().kind(), c.kind) << c.value;
  }
}

TEST(ParseDestination, LeavesDotSegmentsForTheNameRules) {
  // The file manager refuses ".." in any name; the header must not clean it away.
  auto got = ParseDestination("/dav/a/../../etc/passwd", "h");
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(".."), std::string::npos);
}

}  // namespace
}  // namespace pelmor::dav
