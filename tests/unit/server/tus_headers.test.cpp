// The header forms of resumable uploads: metadata pairs, checksums, sizes,
// and the digests the checksums are compared with.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/chunk_hash.h"
#include "server/tus_headers.h"

namespace pelmor::server {
namespace {

using Meta = std::map<std::string, std::string>;

TEST(TusMetadata, AcceptedForms) {
  struct Case {
    const char* header;
    Meta want;
  } cases[] = {
      {"", {}},
      {"filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential",
       {{"filename", "world_domination_plan.pdf"}, {"is_confidential", ""}}},
      {" filename  YQ== , path c3ViL2Rpcg==", {{"filename", "a"}, {"path", "sub/dir"}}},
      {"filename w6k=", {{"filename", "\xc3\xa9"}}},
      {"k AA==", {{"k", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    auto got = tus::ParseMetadata(c.header);
    ASSERT_TRUE(got.has_value()) << c.header << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(TusMetadata, RefusedForms) {
  for (const char* header : {"filename YQ", "filename YQ==,filename Yg==", ",", "filename YQ==,", "a b c",
                             "filename Y-_=", "filename !!!!"}) {
    auto got = tus::ParseMetadata(header);
    ASSERT_FALSE(got.has_value()) << header;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidName) << header;
  }
}

TEST(TusChecksum, ParsesAndVerifiesKnownDigests) {
  // "abc" under both algorithms (FIPS 180 test vectors).
  auto sha1 = tus::ParseChecksum("sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  ASSERT_TRUE(sha1.has_value());
  EXPECT_EQ(sha1->algorithm, "sha1");
  auto h1 = ChunkHash::For("sha1");
  h1->Update("a");
  h1->Update("bc");
  EXPECT_EQ(h1->Digest(), sha1->digest);
  auto sha256 = tus::ParseChecksum("sha256 ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  ASSERT_TRUE(sha256.has_value());
  auto h2 = ChunkHash::For("sha256");
  h2->Update("abc");
  EXPECT_EQ(h2->Digest(), sha256->digest);
  // An empty piece has a digest too.
  auto empty = tus::ParseChecksum("sha1 2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ChunkHash::For("sha1")->Digest(), empty->digest);
}

TEST(TusChecksum, RefusedForms) {
  for (const char* header : {"", "sha1", "md4 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", "sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0",
                             "sha1 AAAA", "sha256 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", "SHA1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0="}) {
    auto got = tus::ParseChecksum(header);
    ASSERT_FALSE(got.has_value()) << header;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidName) << header;
  }
  EXPECT_EQ(ChunkHash::For("md5"), nullptr);
}

TEST(TusSize, DecimalOnly) {
  EXPECT_EQ(tus::ParseSize("0"), 0);
  EXPECT_EQ(tus::ParseSize("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x10", "9223372036854775808", "1e3"})
    EXPECT_EQ(tus::ParseSize(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace pelmor::server
