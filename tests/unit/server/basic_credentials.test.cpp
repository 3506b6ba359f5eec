#include "server/basic_credentials.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pelmor::server {
namespace {

TEST(BasicPassword, SchemeBase64AndTheFirstColon) {
  struct Case {
    std::string header;
    std::optional<std::string> password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", "pass"},             // user:pass
      {"bAsIc dXNlcjpwYXNz", "pass"},             // scheme in any case
      {"Basic OnBhOnNz", "pa:ss"},                // :pa:ss, split at the first colon
      {"Basic Og==", ""},                         // ":" alone
      {"Basic dXNlcg==", std::nullopt},           // no colon
      {"Basic dXNlcjpwYXN", std::nullopt},        // cut short
      {"Basic  dXNlcjpwYXNz", std::nullopt},      // two blanks
      {"Basic dXNlcjpwYXNz ", std::nullopt},      // trailing blank
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic", std::nullopt},
      // Bytes above 0x7f are no Base64 digits (libsodium 1.0.18 took them).
      {"Basic dXNlcjpw\xff\xff\xff\xff", std::nullopt},
      {"Basic 5506\xe9\xe9\xe9\xe9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BasicPassword(c.header), c.password) << c.header;
}

}  // namespace
}  // namespace pelmor::server
