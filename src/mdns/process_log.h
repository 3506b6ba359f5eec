#pragma once
// The process log: one line on standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ".

#include <string_view>

namespace pelmor::mdns {

void LogLine(std::string_view text);

}  // namespace pelmor::mdns
