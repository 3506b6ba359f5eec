#pragma once
// Block-style YAML text as the configuration file is written: 4 blanks per
// mapping level, list dashes 4 blanks right of their key, and each string in
// the plainest style that reads back as the same string.

#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace pelmor::config {

// Whether s is well-formed UTF-8. Text that is not can only be written as
// !!binary, so a scalar that carries a tag of its own cannot hold it.
bool IsUtf8(std::string_view s);

// Whether a plain scalar with this text would be read as something other
// than a string: null, a boolean (old words such as yes/on included), a
// number (sexagesimal included) or a date.
bool ResolvesAsNonString(std::string_view s);

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Binary };

// The style a string is written in. keepString: the text must read back as
// a string (false for scalars whose tag fixes their type, or that were plain
// in the file and keep their own meaning).
ScalarStyle ChooseScalarStyle(std::string_view s, bool isKey, bool keepString = true);

// s in double quotes with YAML escapes.
std::string DoubleQuoted(std::string_view s);

class YamlWriter {
 public:
  // "key:" opening a mapping or list written next.
  void Open(int indent, std::string_view key);
  void String(int indent, std::string_view key, std::string_view value);
  void Int(int indent, std::string_view key, int64_t value);
  void Bool(int indent, std::string_view key, bool value);
  // "key:" followed by any YAML node; mappings are written with sorted keys.
  // Throws std::runtime_error for nodes nested too deeply (alias loops).
  void Node(int indent, std::string_view key, const YAML::Node& value);
  // A list item with its dash at column indent; what comes next starts on
  // the dash's line, 2 columns to its right.
  void Item(int indent);

  const std::string& Text() const { return out_; }

 private:
  void BeginLine(int indent);
  void PutKeyText(std::string_view key);
  // Writes s (a string) after "key:" or "-": " text\n" or a literal block.
  void PutString(std::string_view s, int blockIndent, bool keepString);
  void PutScalarNode(const YAML::Node& n, int blockIndent);
  void PutAfterColon(const YAML::Node& v, int keyIndent, int depth);
  void PutAfterIndicator(const YAML::Node& v, int indicatorIndent, int depth);
  void PutEntries(const YAML::Node& map, int indent, int depth);
  void PutItems(const YAML::Node& seq, int indent, int depth);

  std::string out_;
  bool continueLine_ = false;  // the next line's text follows a "- " already written
};

}  // namespace pelmor::config
