// quillon-standin: what the desktop program runs on Linux where macOS has a system tool of its
// own: the keep-awake tool (caffeinate -dims -w <pid>) and the package opener (open -W <pkg>).
// It logs its arguments and, with "-w <pid>", stays until that process has ended, as caffeinate
// does; otherwise it exits at once. It keeps nothing awake and installs nothing.
//
// Environment, for tests:
//   QUILLON_STANDIN_LOG       a file that gets one line per start: "<pid> <arguments>"
//   QUILLON_STANDIN_EXIT      the exit status when there is no "-w" (default 0)
//   QUILLON_STANDIN_MAKE_DIR  a folder made before exiting (as an installer makes its driver)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void log_arguments(int argc, char** argv) {
  const char* path = std::getenv("QUILLON_STANDIN_LOG");
  std::string line = std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const int fd = path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : STDERR_FILENO;
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  if (fd != STDERR_FILENO) ::close(fd);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Waits until pid has ended (a process that is gone but not yet collected has ended too).
void wait_for(pid_t pid) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  if (errno == ESRCH) return;
#endif
  while (alive(pid)) ::usleep(100 * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  log_arguments(argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-w") == 0) {
      const long pid = std::strtol(argv[i + 1], nullptr, 10);
      if (pid > 0) wait_for(static_cast<pid_t>(pid));
      return 0;
    }
  }
  if (const char* dir = std::getenv("QUILLON_STANDIN_MAKE_DIR"); dir && *dir) ::mkdir(dir, 0755);
  const char* status = std::getenv("QUILLON_STANDIN_EXIT");
  return status ? std::atoi(status) : 0;
}
