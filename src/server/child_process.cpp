/*
 * Starts programs found through PATH with their standard streams on /dev/null. StartProgram leaves
 * the child running, with a detached thread that reaps it. RunProgram instead collects the child's
 * standard output and exit code: it reads a pipe to its end before it waits.
 */
#include "server/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace pelmor::server {
namespace {

Error StartError(const std::string& program, int err) {
  // posix_spawnp reports a program missing from PATH as ENOENT, which is set apart as NotFound.
  if (err == ENOENT) return Error("exec: \"" + program + "\": executable file not found in $PATH", ErrorKind::NotFound);
  return Error::FromErrno("fork/exec", program, err);
}

// Standard streams on /dev/null (output on outFd when given) and every other
// descriptor closed in the child.
class SpawnActions {
 public:
  explicit SpawnActions(int outFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
      posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    else
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // This runs after the dup2, so outFd is closed in the child once it has been copied to
    // descriptor 1.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, int outFd) {
  std::vector<char*> argv;
  // The program name is also argv[0], and the list must end in a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnActions actions(outFd);
  pid_t pid;
  int err = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (err != 0) return Fail(StartError(program, err));
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal, or a failed waitpid, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Status StartProgram(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, -1);
  if (!pid) return Fail(pid.error());
  std::thread([p = *pid] { Wait(p); }).detach();
  return {};
}

Result<ProgramOutput> RunProgram(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + Error::ErrnoText(errno), Error::KindOf(errno)));
  auto pid = Spawn(program, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  ProgramOutput out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.stdoutText.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  out.exitStatus = Wait(*pid);
  return out;
}

}  // namespace pelmor::server
