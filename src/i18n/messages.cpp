/*
 * Keeps the server's messages in a static two-level map (key, then language tag) built on first
 * use. std::less<> lets both levels be searched with a string_view without first building a
 * std::string.
 */
#include "i18n/messages.h"

#include <map>

namespace pelmor::i18n {
namespace {

using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Table& Messages() {
  static const Table table = {
      {"dir_not_exists", {{"zh-CN", "目录不存在"}, {"en-US", "Directory does not exist"}}},
      {"select_dir", {{"zh-CN", "选择共享目录"}, {"en-US", "Select Shared Directory"}}},
  };
  return table;
}

}  // namespace

std::string GetLang(std::string_view acceptLanguage) {
  // This is a plain substring test, so "en-US,zh;q=0.1" also gives "zh-CN".
  return acceptLanguage.find("zh") != std::string_view::npos ? "zh-CN" : "en-US";
}

std::string T(std::string_view key, std::string_view lang) {
  const auto& table = Messages();
  auto k = table.find(key);
  if (k == table.end()) return std::string(key);
  if (auto l = k->second.find(lang); l != k->second.end()) return l->second;
  if (auto en = k->second.find("en-US"); en != k->second.end()) return en->second;
  // Reached only when the key exists but has neither lang nor an "en-US" text.
  return "";
}

}  // namespace pelmor::i18n
