#pragma once
// The If request header: lists of conditions (lock tokens and entity tags,
// each possibly negated), untagged for the request's own resource or tagged
// with the resource they apply to.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelmor::dav {

struct IfCondition {
  bool negate = false;
  bool etag = false;  // an entity tag ("\"x\"" or "W/\"x\""), else a state token
  std::string value;
};

struct IfList {
  std::string resource;  // the tag as sent (a URL or path); "" for an untagged list
  std::vector<IfCondition> conditions;
};

// Fails with ErrorKind::InvalidName for a header that breaks the grammar.
Result<std::vector<IfList>> ParseIf(std::string_view header);

// Every state token the header names, negated or not: the tokens a client
// submits with it.
std::vector<std::string> SubmittedTokens(const std::vector<IfList>& lists);

// What a condition is compared with: the resource's entity tag ("" when it
// does not exist) and the tokens of the locks that cover it.
struct IfState {
  std::string etag;
  std::vector<std::string> tokens;
};

// True when at least one list holds: all of its conditions hold for the
// state of its resource (stateOf("") is the request's own resource).
bool EvaluateIf(const std::vector<IfList>& lists, const std::function<IfState(std::string_view)>& stateOf);

}  // namespace pelmor::dav
