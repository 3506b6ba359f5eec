/*
 * Tests ChooseContentCoding, which weighs every Accept-Encoding field of a request and returns
 * brotli, gzip or identity among the codings the server offers. It also tests ContentCodingName,
 * which maps each coding to its header token.
 */
#include "net/accept_encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::http {
namespace {

using C = ContentCoding;

TEST(ChooseContentCoding, FollowsTheWeightsOfTheRequest) {
  struct Case {
    std::vector<const char*> fields;  // Accept-Encoding values, one field each
    CodingsOffered offered;
    C want;
  };
  // The first flag offers gzip and the second brotli, as gzipOnly turns the br-listing request
  // into Gzip.
  const CodingsOffered both{true, true};
  const CodingsOffered gzipOnly{true, false};
  // The highest weight wins and q=0 excludes a coding. "*" weighs every coding not named. Weights
  // above 1, with more than three decimals, or empty drop only their own element. Trace of
  // "*;q=0.5, br;q=0": br is excluded by its own zero, gzip takes 0.5 from "*", so the result is
  // Gzip.
  const Case cases[] = {
      {{}, both, C::Identity},  // no field: identity, as the simplest clients expect
      {{""}, both, C::Identity},
      {{"gzip, deflate, br, zstd"}, both, C::Brotli},  // Chromium
      {{"gzip, deflate, br, zstd"}, gzipOnly, C::Gzip},
      {{"gzip, deflate, br, zstd"}, {}, C::Identity},
      {{"gzip"}, both, C::Gzip},
      {{"GZIP"}, both, C::Gzip},
      {{"x-gzip"}, both, C::Gzip},
      {{"br;q=0.5, gzip;q=0.8"}, both, C::Gzip},
      {{"br;q=1.0, gzip;q=1"}, both, C::Brotli},
      {{"gzip;q=0.8, br;q=0.8"}, both, C::Brotli},  // a tie: the smaller coding
      {{"br;q=0, gzip"}, both, C::Gzip},
      {{"br;q=0, gzip;q=0"}, both, C::Identity},
      {{"*"}, both, C::Brotli},
      {{"*;q=0.5, br;q=0"}, both, C::Gzip},
      {{"*;q=0"}, both, C::Identity},
      {{"identity;q=1, gzip;q=0.5"}, both, C::Identity},
      {{"identity;q=0.1, gzip;q=0.5"}, both, C::Gzip},
      {{"deflate", "br"}, both, C::Brotli},  // several fields count together
      {{" gzip ; q = 0.5 , br ;Q=0.4"}, both, C::Gzip},
      {{"br;q=2, gzip"}, both, C::Gzip},      // an unreadable weight skips its element
      {{"br;q=0.1234, gzip;q=0.1"}, both, C::Gzip},
      {{"br;q=, gzip;q=0.1"}, both, C::Gzip},
      {{",,br,,"}, both, C::Brotli},
      {{"brotli, gzipped"}, both, C::Identity},  // names must match whole
  };
  // Each value becomes a separate header field. The bracketed list makes a failing case show the
  // exact values, including an empty one.
  for (const auto& c : cases) {
    Headers h;
    std::string shown;
    for (const char* v : c.fields) {
      h.Add("Accept-Encoding", v);
      shown += std::string("[") + v + "]";
    }
    EXPECT_EQ(ChooseContentCoding(h, c.offered), c.want) << shown;
  }
}

TEST(ChooseContentCoding, NamesTheCodingForTheAnswer) {
  EXPECT_EQ(ContentCodingName(C::Brotli), "br");
  EXPECT_EQ(ContentCodingName(C::Gzip), "gzip");
  // Identity has an empty name, not the token "identity".
  EXPECT_EQ(ContentCodingName(C::Identity), "");
}

}  // namespace
}  // namespace pelmor::http
