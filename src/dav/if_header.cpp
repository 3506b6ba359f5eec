/*
 * Parses an If header into lists of conditions and evaluates them. ParseIf walks the text with a
 * Cursor, and SubmittedTokens collects every state token it names. EvaluateIf asks the caller's
 * stateOf for each list's resource and succeeds as soon as one list has all of its conditions
 * hold.
 */
#include "dav/if_header.h"

#include <algorithm>
#include <optional>

namespace pelmor::dav {
namespace {

// A reading position over the header. Only spaces and tabs are skipped, and Until takes its text
// verbatim, so a token may hold inner blanks.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  void SkipSpace() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool AtEnd() {
    SkipSpace();
    return pos >= s.size();
  }
  // Returning '\0' at the end lets callers test for a character without a separate end check.
  char Peek() { return AtEnd() ? '\0' : s[pos]; }
  // The text up to the closing character, which is consumed too.
  std::optional<std::string_view> Until(char close) {
    size_t end = s.find(close, pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view out = s.substr(pos, end - pos);
    pos = end + 1;
    return out;
  }
};

Error Bad(std::string_view why) { return Error("invalid If header: " + std::string(why), ErrorKind::InvalidName); }

}  // namespace

Result<std::vector<IfList>> ParseIf(std::string_view header) {
  Cursor c{header};
  std::vector<IfList> out;
  std::string resource;
  bool tagged = false, untagged = false;
  if (c.AtEnd()) return Fail(Bad("empty"));
  while (!c.AtEnd()) {
    if (c.Peek() == '<') {
      ++c.pos;
      auto tag = c.Until('>');
      if (!tag || tag->empty()) return Fail(Bad("unterminated resource tag"));
      // The resource stays set for every later list until the next tag, so "<r> (<a>) (<b>)" gives
      // two lists for r.
      resource = std::string(*tag);
      tagged = true;
      if (c.Peek() != '(') return Fail(Bad("resource tag without a list"));
      continue;
    }
    if (c.Peek() != '(') return Fail(Bad("expected a list"));
    ++c.pos;
    if (!tagged) untagged = true;
    // Once a tag has been seen, untagged is never set again, so this fails only for untagged lists
    // that came before a tag.
    if (tagged && untagged) return Fail(Bad("tagged and untagged lists mixed"));
    IfList list{resource, {}};
    for (;;) {
      if (c.AtEnd()) return Fail(Bad("unterminated list"));
      if (c.Peek() == ')') {
        ++c.pos;
        break;
      }
      IfCondition cond;
      // "Not" is matched case-sensitively and needs no blank after it, so "Not<t>" parses as a
      // negated token.
      if (c.s.substr(c.pos).starts_with("Not")) {
        cond.negate = true;
        c.pos += 3;
      }
      char open = c.Peek();
      if (open == '<') {
        ++c.pos;
        auto token = c.Until('>');
        if (!token || token->empty()) return Fail(Bad("unterminated state token"));
        cond.value = std::string(*token);
      } else if (open == '[') {
        ++c.pos;
        auto tag = c.Until(']');
        if (!tag || tag->empty()) return Fail(Bad("unterminated entity tag"));
        cond.etag = true;
        // An entity tag keeps its quotes: ["x"] stores "x" with the quote marks, the form compared
        // with IfState::etag.
        cond.value = std::string(*tag);
      } else {
        return Fail(Bad("expected a state token or an entity tag"));
      }
      list.conditions.push_back(std::move(cond));
    }
    if (list.conditions.empty()) return Fail(Bad("empty list"));
    out.push_back(std::move(list));
  }
  return out;
}

std::vector<std::string> SubmittedTokens(const std::vector<IfList>& lists) {
  std::vector<std::string> out;
  for (const auto& l : lists)
    for (const auto& c : l.conditions)
      if (!c.etag) out.push_back(c.value);
  return out;
}

bool EvaluateIf(const std::vector<IfList>& lists, const std::function<IfState(std::string_view)>& stateOf) {
  for (const auto& list : lists) {
    const IfState state = stateOf(list.resource);
    bool holds = std::all_of(list.conditions.begin(), list.conditions.end(), [&](const IfCondition& c) {
      // An empty etag matches no tag, so "Not [tag]" holds for a missing resource; match != negate
      // is an exclusive-or.
      bool match = c.etag ? (!state.etag.empty() && c.value == state.etag)
                          : std::find(state.tokens.begin(), state.tokens.end(), c.value) != state.tokens.end();
      return match != c.negate;
    });
    if (holds) return true;
  }
  return false;
}

}  // namespace pelmor::dav
