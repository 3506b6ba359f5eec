#pragma once
// The server's own message table: the two texts it shows in the caller's
// language. Built once, never changed.

#include <string>
#include <string_view>

namespace pelmor::i18n {

// "zh-CN" when "zh" occurs anywhere in the Accept-Language value, else "en-US".
std::string GetLang(std::string_view acceptLanguage);
// The text for key in lang; the "en-US" text when lang is missing; the key
// itself when the key is unknown.
std::string T(std::string_view key, std::string_view lang);

}  // namespace pelmor::i18n
