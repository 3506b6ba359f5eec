/*
 * Checks the command-line parser against one fixed usage text. Accepted argument lists must give
 * the expected port and config path with nothing on stderr. Refused lists must give no options,
 * exit status 2, and one error line followed by the usage. Help flags must print the usage alone
 * and exit 0. Every case calls ParseCommandLine with the program name "./pelmor" and reports a
 * failure with the argument list as printed by PrintToString.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"

namespace pelmor::app {
namespace {

// The usage expected from UsageText and added after each error line. The options appear in lexical
// order, so -c comes before -config, which comes before -port.
const char kUsage[] =
    "Usage of ./pelmor:\n"
    "  -c string\n"
    "    \t配置文件路径\n"
    "  -config string\n"
    "    \t配置文件路径 (default: ~/.config/pelmor/config.yaml)\n"
    "  -port int\n"
    "    \tServer port (overrides config file)\n";

TEST(CommandLine, UsageListsTheOptionsInLexicalOrder) { EXPECT_EQ(UsageText("./pelmor"), kUsage); }

// An accepted argument list with the port and config path expected after parsing. An option that
// is absent leaves the port at 0 and the path empty.
struct Accepted {
  std::vector<std::string> args;
  int64_t port;
  std::string configPath;
};

TEST(CommandLine, Accepts) {
  // Integer cases follow prefix rules: a leading 0 means octal, so "010" gives 8 and "08" is
  // refused further down. Underscores may stand only between digits: "1_000" gives 1000, while
  // "1_" and "1__0" are refused.
  const Accepted cases[] = {
      {{}, 0, ""},
      // -c and -config are one variable: the later one wins.
      {{"-c", "a.yaml", "-config", "b.yaml"}, 0, "b.yaml"},
      {{"-config", "b.yaml", "-c", "a.yaml"}, 0, "a.yaml"},
      {{"--config=b.yaml"}, 0, "b.yaml"},
      {{"-c="}, 0, ""},
      {{"-c", "-port"}, 0, "-port"},  // a value is the next argument, whatever it looks like
      // Integer forms.
      {{"-port", "0"}, 0, ""},
      {{"-port", "-5"}, -5, ""},
      {{"-port=9000"}, 9000, ""},
      {{"--port", "0x10"}, 16, ""},
      {{"-port", "0X1f"}, 31, ""},
      {{"-port", "010"}, 8, ""},
      {{"-port", "0o17"}, 15, ""},
      {{"-port", "0b101"}, 5, ""},
      {{"-port", "+7"}, 7, ""},
      {{"-port", "1_000"}, 1000, ""},
      {{"-port", "0_7"}, 7, ""},
      {{"-port", "9223372036854775807"}, INT64_MAX, ""},
      {{"-port", "-9223372036854775808"}, INT64_MIN, ""},
      {{"-port", "1", "-port", "2"}, 2, ""},
      // Parsing stops at "--" and at the first non-option.
      {{"-port", "5", "--", "-port", "6"}, 5, ""},
      {{"--", "-x"}, 0, ""},
      {{"serve", "-port", "5"}, 0, ""},
      {{"-port", "5", "extra", "-x"}, 5, ""},
      {{"-", "-x"}, 0, ""},
  };
  for (const Accepted& tc : cases) {
    const std::string shown = ::testing::PrintToString(tc.args);
    const ParseOutcome out = ParseCommandLine(tc.args, "./pelmor");
    // ASSERT ends the test at the first refused case, because the lines below it read
    // *out.options.
    ASSERT_TRUE(out.options) << shown << "\n" << out.stderrText;
    EXPECT_EQ(out.options->port, tc.port) << shown;
    EXPECT_EQ(out.options->configPath, tc.configPath) << shown;
    EXPECT_EQ(out.stderrText, "") << shown;
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string line;  // the line before the usage text
};

// The error line always names the flag with one dash, whatever was typed: "--verbose=1" reports
// -verbose. A bad value is shown quoted, with its quotes, backslashes and tabs escaped.
TEST(CommandLine, RefusesWithOneLineUsageAndStatus2) {
  // Values past the int64 range, such as 9223372036854775808 (INT64_MAX + 1), report "value out of
  // range" rather than "parse error".
  const Refused cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-port", "5", "-C", "a"}, "flag provided but not defined: -C"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"-port", "1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"--port", "a\"b\\\t"}, "invalid value \"a\\\"b\\\\\\t\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Refused& tc : cases) {
    const std::string shown = ::testing::PrintToString(tc.args);
    const ParseOutcome out = ParseCommandLine(tc.args, "./pelmor");
    EXPECT_FALSE(out.options) << shown;
    EXPECT_EQ(out.exitCode, 2) << shown;
    EXPECT_EQ(out.stderrText, tc.line + "\n" + kUsage) << shown;
  }
}

TEST(CommandLine, HelpPrintsUsageAndExits0) {
  // Help is taken even after other options and before an unknown -x, as the last list shows, and
  // "-help=yes" also counts as help.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=yes"}, {"-port", "1", "-h", "-x"}}) {
    const ParseOutcome out = ParseCommandLine(args, "./pelmor");
    EXPECT_FALSE(out.options) << ::testing::PrintToString(args);
    // Exit code 0 tells help apart from a refusal, which exits with 2.
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.stderrText, kUsage);
  }
}

}  // namespace
}  // namespace pelmor::app
