#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

extern char** environ;

namespace quillon {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes every descriptor of a failed start.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, exit[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err, exit}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

// A clean signal state for a child, whatever the calling thread blocks or this process ignores
// (SIGPIPE, say).
void clean_signals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

bool make_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

void keep_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
#ifdef __APPLE__
  // Every descriptor is closed at the start but those named here.
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
  // After the actions before it have set up the three streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  (void)attr;
#endif
}

base::Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args, Streams streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == Streams::Null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  clean_signals(attr);
  keep_only_standard_streams(actions, attr);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::errorf("{}: {}", program, std::strerror(rc));
  return pid;
}

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const std::string& program) {
  Pipes p;
  if (!make_pipe(p.in) || !make_pipe(p.out) || !make_pipe(p.err) || !make_pipe(p.exit)) {
    return base::errorf("{}: pipe: {}", program, std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, p.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, p.err[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  clean_signals(attr);
  keep_only_standard_streams(actions, attr);

  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::errorf("{}: {}", program, std::strerror(rc));

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  std::swap(child->in_fd_, p.in[1]);
  std::swap(child->out_fd_, p.out[0]);
  std::swap(child->err_fd_, p.err[0]);
  std::swap(child->exit_fd_, p.exit[0]);
  set_nonblocking(child->out_fd_);
  set_nonblocking(child->err_fd_);

  // The waiter owns the write end of the exit pipe. It waits without reaping, so the process id
  // stays taken until reap() and kill() cannot reach a stranger; it blocks every signal, so a
  // write after this side has gone cannot raise SIGPIPE in it.
  int notify = -1;
  std::swap(notify, p.exit[1]);
  child->waiter_ = std::thread([pid, notify]() mutable {
    sigset_t block;
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const char byte = 'x';
    [[maybe_unused]] auto n = ::write(notify, &byte, 1);
    ::close(notify);
  });
  return child;
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) {
      if (waiter_.joinable()) waiter_.join();  // it has written its byte and ended
    } else if (waiter_.joinable()) {
      waiter_.detach();  // it ends with the process, touching nothing of this object
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(exit_fd_);
}

void ChildProcess::close_stdout() { close_fd(out_fd_); }
void ChildProcess::close_stderr() { close_fd(err_fd_); }

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

ChildProcess::Exit ChildProcess::reap() {
  std::lock_guard lock(mu_);
  if (exit_) return *exit_;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  Exit e;
  if (r == pid_) {
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  }
  reaped_ = true;
  exit_ = e;
  if (waiter_.joinable()) waiter_.join();
  return e;
}

}  // namespace quillon
