/*
 * Checks how external programs are run: RunProgram executes a program directly with an argument
 * list, waits for it, and returns its standard output and exit status, while StartProgram launches
 * one and returns without waiting. The tests cover arguments reaching the program unchanged, an
 * empty standard input, descriptors not inherited by the child, a signal death, and the error for
 * a program not found on the path.
 */
#include "server/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pelmor::server {
namespace {

TEST(RunProgram, PassesArgumentsAsTheyAreAndCollectsOutputAndStatus) {
  // No shell between us and the program: blanks, quotes and "$" arrive intact.
  auto out = RunProgram("sh", {"-c", "printf '[%s]' \"$@\"; exit 3", "sh", "a b", "'q'", "$HOME", ""});
  ASSERT_TRUE(out) << out.error().message();
  // With "sh" filling $0 after the script, "$@" holds the four later arguments; the empty one
  // still arrives as its own argument and prints as [].
  EXPECT_EQ(out->stdoutText, "[a b]['q'][$HOME][]");
  EXPECT_EQ(out->exitStatus, 3);
}

TEST(RunProgram, ChildGetsNoInputAndNoneOfOurFiles) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // cat ends at once on /dev/null; then the child looks for our descriptor.
  std::string fd = std::to_string(leaked);
  // cat returning at once shows standard input is at end of file; $$ is the shell's own process,
  // so the /proc path looks at the child's descriptor table, where fd 2 must still exist.
  auto out = RunProgram("sh", {"-c", "cat; test -e /proc/$$/fd/" + fd + " && echo open || echo closed; "
                                     "test -e /proc/$$/fd/2 && echo has-stderr"});
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exitStatus, 0);
  EXPECT_EQ(out->stdoutText, "closed\nhas-stderr\n");
}

TEST(RunProgram, EndedBySignalIsNotSuccess) {
  auto out = RunProgram("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(out);
  // A child killed by signal 9 has no exit code, and RunProgram reports -1 instead.
  EXPECT_EQ(out->exitStatus, -1);
}

TEST(StartProgram, MissingProgramIsAStartError) {
  auto st = StartProgram("pelmor-no-such-program", {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: \"pelmor-no-such-program\": executable file not found in $PATH");
  auto run = RunProgram("pelmor-no-such-program", {});
  ASSERT_FALSE(run);
  // Through RunProgram the same failure is classed as not-found rather than checked by text.
  EXPECT_TRUE(run.error().IsNotFound());
}

TEST(StartProgram, ReturnsBeforeTheProgramEnds) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartProgram("sleep", {"2"}));
  // sleep 2 is still running when StartProgram returns, so staying under one second shows the call
  // does not wait for the program.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace pelmor::server
