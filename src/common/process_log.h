#pragma once
// The process log: standard error, each line prefixed with the local date
// and time ("2025/01/31 09:05:07 ").

#include <string_view>

namespace pelmor {

void LogLine(std::string_view text);
// Logs and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

}  // namespace pelmor

namespace pelmor {
// Writes text to standard output in one piece (progress and state lines).
void PrintOut(std::string_view text);
}  // namespace pelmor
