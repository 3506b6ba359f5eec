#pragma once
// Outside programs of the desktop, started as child processes: looked up in
// PATH, given an argument vector (never a shell), inheriting the server's
// environment but none of its open files. Standard input and error, and
// standard output unless it is collected, are /dev/null.

#include <string>
#include <vector>

#include "common/error.h"

namespace pelmor::server {

// Starts the program and returns without waiting; a background thread reaps
// it when it ends, and its exit status is dropped. Fails when it cannot be
// started (not found, not executable).
Status StartProgram(const std::string& program, const std::vector<std::string>& args);

struct ProgramOutput {
  int exitStatus = -1;  // -1 when it ended by a signal
  std::string stdoutText;
};

// Runs the program to its end and collects its standard output.
Result<ProgramOutput> RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelmor::server
