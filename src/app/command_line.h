#pragma once
// The server's command line: -port, and -c / -config (two names for one
// path), in the usual single-dash option convention.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::app {

struct CommandLine {
  int64_t port = 0;        // > 0 overrides the configured port
  std::string configPath;  // empty: use GetConfigPath
};

struct ParseOutcome {
  // Set when the process should go on; otherwise exit with exitCode after
  // writing stderrText to standard error (help: 0, errors: 2).
  std::optional<CommandLine> options;
  int exitCode = 0;
  std::string stderrText;
};

// args are the arguments after the program name; program is argv[0] as
// invoked, for the usage text. Parsing stops at the first argument that is
// not an option and after a lone "--"; the rest is ignored.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string_view program);

// "Usage of <program>:" and the options in lexical order.
std::string UsageText(std::string_view program);

}  // namespace pelmor::app
