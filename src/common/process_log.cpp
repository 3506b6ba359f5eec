/*
 * Writes timestamped log lines to standard error and raw text to standard output with direct write
 * calls; LogFatal logs through LogLine and then exits at once.
 */
#include "common/process_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace pelmor {

void LogLine(std::string_view text) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line.append(text);
  // The newline is added only when missing, so text that already ends in one is not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line, so lines from several threads never interleave.
  (void)!::write(2, line.data(), line.size());
}

void LogFatal(std::string_view text) {
  LogLine(text);
  fflush(stdout);
  // _Exit skips atexit handlers and static destructors, which is why stdout is flushed first.
  std::_Exit(1);
}

}  // namespace pelmor

namespace pelmor {
void PrintOut(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(1, text.data() + off, text.size() - off);
    // An error or a zero-byte write drops the rest of the text instead of retrying.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace pelmor
