// A child process whose three standard streams are pipes of ours, as the server supervisor
// needs it: its output read as it comes, its end noticed even while something else still holds
// its pipes open, and a kill that can never hit another process that later got the same id.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quillon {

class ChildProcess {
 public:
  struct Exit {
    std::optional<int> code;    // the exit status, when it exited
    std::optional<int> signal;  // the signal that ended it, when one did
  };

  // Starts program with no arguments, the environment and working directory of this process,
  // every signal at its default action and none blocked, and no descriptor but the three pipes.
  // The error names the program.
  static base::Result<std::shared_ptr<ChildProcess>> spawn(const std::string& program);

  // Closes this side of the pipes. Never kills: a process still running is left to itself.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Read ends of the child's standard output and error (non-blocking); -1 once closed.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Becomes readable when the process has ended (it is not reaped before reap()).
  int exit_fd() const { return exit_fd_; }
  void close_stdout();
  void close_stderr();

  // SIGKILL, unless the process has already been reaped; any thread may call it.
  void kill();
  // Collects the exit status; waits for the end of the process when it has not ended yet.
  Exit reap();

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, exit_fd_ = -1;
  std::thread waiter_;  // waits for the end without reaping, then makes exit_fd readable
  std::mutex mu_;       // guards reaped_ against kill()
  bool reaped_ = false;
  std::optional<Exit> exit_;
};

// Starts program with args, the environment and working directory of this process and every
// signal at its default action, none blocked; its standard streams on the null device or shared
// with this process, and no other descriptor. The caller collects it (waitpid). The error names the program.
enum class Streams { Null, Shared };
base::Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args, Streams streams);

// A pipe whose two ends are closed on exec, so no program started meanwhile inherits them.
bool make_pipe(int fds[2]);

// Makes a spawn pass on no descriptor but the three standard streams (set up by the actions
// added before this one): a child of this program, which holds the web engine's files, sockets
// and shared memory, never holds any of them open.
void keep_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr);

}  // namespace quillon
