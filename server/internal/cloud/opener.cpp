#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/task_group.h"
#include "base/text.h"
#include "cloud/cloud.h"

extern char** environ;

namespace cloud {

namespace {

using namespace std::chrono_literals;

// The tasks that reap the programs started here. Made on first use; at the process's end the
// group stops them, and a program still running then is the system's to reap.
base::TaskGroup& reapers() {
  static base::TaskGroup g("cloud");
  return g;
}

}  // namespace

const char* openerCommand() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

base::Error spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::make("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Standard input and output of the server are not the opener's: the server's standard output
  // carries only the hand-shake line.
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return base::errorf("spawn: {}", std::strerror(rc));
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::errorf("spawn {}: {}", argv[0], std::strerror(rc));
  // Reap it whenever it ends; nobody waits for it. A look every quarter second, so that the
  // group's end is never held up by a program that keeps running.
  reapers().go("reap opener", [pid](const base::Context& ctx) {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) return;
      if (ctx.wait_for(250ms)) return;
    }
  });
  return base::Error();
}

base::Error OpenInBrowserWith(const std::string& url, const Spawner& spawn) {
  if (!base::has_prefix(url, "https://") && !base::has_prefix(url, "http://")) {
    return base::Error::make("下载地址不合法");
  }
  return spawn({openerCommand(), url});
}

base::Error OpenInBrowser(const std::string& url) { return OpenInBrowserWith(url, spawnDetached); }

}  // namespace cloud
