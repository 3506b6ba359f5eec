/*
 * Turns the process arguments into a CommandLine, or into an exit code and the text for standard
 * error, following the single-dash flag convention in which one or two dashes work alike.
 * ParseCommandLine walks the arguments and matches each name against the fixed kOptions table. It
 * takes the value from "=value" or from the next argument, and hands integer values to ParseInt.
 * Every failure goes through Failure, which appends UsageText. The same table drives matching and
 * the usage listing, so an option added there appears in both.
 */
#include "app/command_line.h"

#include "common/quote.h"

#include <array>

namespace pelmor::app {
namespace {

enum class Kind { Int, String };

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Lexical order, as the usage text lists them.
constexpr std::array<Option, 3> kOptions = {{
    {"c", Kind::String, "配置文件路径"},
    {"config", Kind::String, "配置文件路径 (default: ~/.config/pelmor/config.yaml)"},
    {"port", Kind::Int, "Server port (overrides config file)"},
}};

enum class IntError { None, Syntax, Range };

// An integer with optional sign in decimal, 0x hex, 0o or leading-zero
// octal, or 0b binary; underscores only between digits (or after the prefix).
IntError ParseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "+" or "-" leaves nothing to parse, so it is a syntax error.
  if (s.empty()) return IntError::Syntax;
  unsigned base = 10;
  bool prefixed = false;  // a base prefix counts as a digit before an underscore
  // OR-ing 0x20 lowercases an ASCII letter, so "0X" works like "0x". The size check means a bare
  // "0x" falls to the leading-zero branch, where "x" then fails as an octal digit.
  if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'x') {
    base = 16, prefixed = true, s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'o') {
    base = 8, prefixed = true, s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'b') {
    base = 2, prefixed = true, s.remove_prefix(2);
  } else if (s[0] == '0') {
    // "0" alone becomes octal with no digits left, so the loop never runs and the value is 0;
    // "017" gives 15.
    base = 8, prefixed = true, s.remove_prefix(1);
  }
  // A negative number may reach 2^63, so the lowest int64_t parses; a positive one stops at 2^63 -
  // 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    const char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return IntError::Syntax;
    }
    if (d >= base) return IntError::Syntax;
    // value * base + d stays within limit exactly when value <= (limit - d) / base. This is
    // checked per digit, so a long run of digits followed by a bad character reports Range, not
    // Syntax.
    if (value > (limit - d) / base) return IntError::Range;
    value = value * base + d;
  }
  if (underscores) {
    // Each underscore stands between two digits; a base prefix counts as one.
    for (size_t j = 0; j < s.size(); ++j) {
      if (s[j] != '_') continue;
      // At j == 0 only a base prefix stands before the underscore: "0x_1" passes, while "_1", "1_"
      // and "1__2" fail.
      const bool after = j == 0 ? prefixed : s[j - 1] != '_';
      const bool before = j + 1 < s.size() && s[j + 1] != '_';
      if (!after || !before) return IntError::Syntax;
    }
  }
  // Subtracting from 0 in unsigned arithmetic negates; for 2^63 it yields the lowest int64_t.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntError::None;
}


ParseOutcome Failure(std::string_view line, std::string_view program) {
  // Exit code 2, the message line, then the full usage text.
  return {std::nullopt, 2, std::string(line) + "\n" + UsageText(program)};
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option& o : kOptions) {
    // Each option prints as "  -name int" or "  -name string", with its help text on the following
    // line after a tab.
    out += "  -" + std::string(o.name) + (o.kind == Kind::Int ? " int" : " string");
    out += "\n    \t" + std::string(o.help) + "\n";
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string_view program) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" counts as a non-option.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + std::string(arg), program);
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first '=', so "-port=" gives an empty value, which ParseInt rejects as a
    // syntax error.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      // The names in the table are distinct, so at most one entry matches.
      if (o.name == name) option = &o;
    }
    if (option == nullptr) {
      // -h and -help are recognised only because they are not in the table; they exit with 0 and
      // the usage text.
      if (name == "h" || name == "help") return {std::nullopt, 0, UsageText(program)};
      return Failure("flag provided but not defined: -" + std::string(name), program);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Failure("flag needs an argument: -" + std::string(name), program);
      // Even "-5" is taken as the value here, so "-port -5" sets the port to -5.
      value = args[++i];  // the next argument, whatever it looks like
    }

    if (option->kind == Kind::String) {
      result.configPath = std::string(value);  // -c and -config share it: the later one wins
      continue;
    }
    int64_t port = 0;
    switch (ParseInt(value, port)) {
      // Zero and negative values are stored; main applies the port only when it is greater than 0.
      case IntError::None: result.port = port; break;
      case IntError::Syntax:
        return Failure("invalid value " + QuoteWithEscapes(value) + " for flag -" + std::string(name) + ": parse error", program);
      case IntError::Range:
        return Failure("invalid value " + QuoteWithEscapes(value) + " for flag -" + std::string(name) + ": value out of range",
                       program);
    }
  }
  return {result, 0, ""};
}

}  // namespace pelmor::app
