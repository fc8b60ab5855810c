#include "server/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "core/app_config.h"
#include "core/executable.h"
#include "server/output_lines.h"

namespace quillon {

const char* const kSidecarNotReady = "sidecar 尚未就绪";
const char* const kSidecarCannotStart = "本地服务无法启动: ";
const char* const kSidecarExitedEarly = "本地服务启动后立即退出: ";

base::Result<base::json::Value> get_connection(AppState& state) {
  if (auto c = current_conn(state)) return connection_value(*c);
  std::lock_guard lock(state.start_problem_mu);
  if (state.start_problem) return base::Error::make(*state.start_problem);
  return base::Error::make(kSidecarNotReady);
}

void stop_sidecar(AppState& state) {
  state.stopping.exchange(true);
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(state.sidecar_child_mu);
    child = std::move(state.sidecar_child);
    state.sidecar_child.reset();
  }
  if (child) child->kill();
  std::lock_guard lock(state.connection_mu);
  state.connection.reset();
}

base::Result<std::string> sidecar_path() {
  auto dir = executable_dir();
  if (!dir) return dir.error();
  return *dir + "/" + config::kSidecarName;
}

Supervisor::Supervisor(AppState& state, Options options) : state_(state), opts_(std::move(options)) {
  if (!opts_.log) opts_.log = [](std::string_view) {};
  if (!opts_.ready) opts_.ready = [](const Connection&) {};
#ifdef __APPLE__
  if (::pipe(wake_) == 0) {
    for (int fd : wake_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#else
  [[maybe_unused]] int rc = ::pipe2(wake_, O_CLOEXEC);
#endif
}

Supervisor::~Supervisor() {
  shutdown(Child::LeaveRunning);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Supervisor::start() {
  std::lock_guard threads(thread_mu_);
  if (thread_.joinable()) return;
  start_thread();
}

void Supervisor::resume() {
  std::lock_guard threads(thread_mu_);
  {
    std::lock_guard lock(mu_);
    if (quit_ || !ended_) return;
    ended_ = false;
  }
  if (thread_.joinable()) thread_.join();
  // The supervisor ended on a stop_sidecar: a server that died before it was stopped on purpose
  // all the same, so the next one is no start after a death.
  died_after_handshake_ = false;
  start_thread();
}

void Supervisor::start_thread() {
  thread_ = std::thread([this] {
    // Signals for the process go to other threads; the server gets a clean mask of its own.
    sigset_t block;
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    run();
  });
}

void Supervisor::shutdown(Child child) {
  {
    std::lock_guard lock(mu_);
    if (!quit_) {
      quit_ = true;
      on_quit_ = child;
      const char byte = 'q';
      [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
  }
  cv_.notify_all();
  std::lock_guard threads(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Supervisor::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

namespace {

// Why the program at path cannot be started, for the page.
std::string start_reason(const std::string& path, const base::Error& spawn_error) {
  if (::access(path.c_str(), F_OK) != 0) return "找不到程序 " + path;
  if (::access(path.c_str(), X_OK) != 0) return "程序不可执行 " + path;
  return spawn_error.text();
}

}  // namespace

void Supervisor::cannot_start(const std::string& log_line, const std::string& reason) {
  opts_.log(log_line + "\n");
  set_start_problem(kSidecarCannotStart + reason);
}

void Supervisor::set_start_problem(std::optional<std::string> text) {
  std::lock_guard lock(state_.start_problem_mu);
  state_.start_problem = std::move(text);
}

void Supervisor::run() {
  // Failed starts in a row (the program could not be started, or its server ended before its
  // hand-shake): each waits twice as long as the one before, up to the longest pause.
  std::chrono::milliseconds failed_pause{0};
  // Whether the start problem is a server's that ended before its hand-shake: the next start of
  // the program leaves it for the page until a server shakes hands.
  bool exited_early = false;
  auto back_off = [&] {
    failed_pause = failed_pause.count() == 0 ? opts_.restart_pause : std::min(failed_pause * 2, opts_.longest_pause);
    return pause(failed_pause);
  };
  for (;;) {
    if (state_.stopping) break;
    auto path = opts_.resolve();
    if (!path) {
      cannot_start("[sidecar] command error: " + path.error().text(), path.error().text());
      exited_early = false;
      if (!back_off()) break;
      continue;
    }
    auto spawned = ChildProcess::spawn(*path);
    if (!spawned) {
      cannot_start("[sidecar] spawn error: " + spawned.error().text(), start_reason(*path, spawned.error()));
      exited_early = false;
      if (!back_off()) break;
      continue;
    }
    if (!exited_early) set_start_problem(std::nullopt);
    shook_hands_ = false;
    last_error_line_.clear();
    std::shared_ptr<ChildProcess> child = *spawned;
    if (opts_.spawned) opts_.spawned();
    {
      std::lock_guard lock(state_.sidecar_child_mu);
      state_.sidecar_child = child;
    }
    // A stop_sidecar that came between the check above and the store found no handle to kill:
    // this server goes now, before anyone can use it.
    if (state_.stopping) {
      child->kill();
      child->reap();
      std::lock_guard lock(state_.sidecar_child_mu);
      if (state_.sidecar_child == child) state_.sidecar_child.reset();
      break;
    }

    if (pump(*child) == Pumped::Quit) {
      bool kill;
      {
        std::lock_guard lock(mu_);
        kill = on_quit_ == Child::Kill;
      }
      if (kill) {
        child->kill();
        child->reap();
      }
      break;
    }

    const ChildProcess::Exit e = child->reap();
    opts_.log(fmt::format("[sidecar] terminated: exit code {}, signal {}\n",
                          e.code ? std::to_string(*e.code) : "none", e.signal ? std::to_string(*e.signal) : "none"));
    if (state_.stopping) break;
    {
      std::lock_guard lock(state_.connection_mu);
      state_.connection.reset();
    }
    if (shook_hands_) {
      // Not stopped: it died (a crash, a kill). The next server to shake hands is told so.
      died_after_handshake_ = true;
      failed_pause = std::chrono::milliseconds{0};
      exited_early = false;
      if (!pause(opts_.restart_pause)) break;
      continue;
    }
    // Ended before its hand-shake: as good as a program that cannot be started, and the page
    // learns why from what it wrote last.
    set_start_problem(kSidecarExitedEarly + early_exit_reason(last_error_line_, e));
    exited_early = true;
    if (!back_off()) break;
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool Supervisor::pause(std::chrono::milliseconds how_long) {
  if (opts_.pause_for) {
    opts_.pause_for(how_long);
    std::lock_guard lock(mu_);
    return !quit_;
  }
  // In short steps, so that a stop_sidecar meanwhile ends a long pause soon.
  const auto end = std::chrono::steady_clock::now() + how_long;
  std::unique_lock lock(mu_);
  for (auto now = std::chrono::steady_clock::now(); now < end && !state_.stopping;
       now = std::chrono::steady_clock::now()) {
    if (cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)),
                     [this] { return quit_; })) {
      return false;
    }
  }
  return !quit_;
}

void Supervisor::on_stdout_line(std::string_view line) {
  for (const Connection& c : connections_in(line)) {
    bool first = false;
    {
      std::lock_guard lock(state_.connection_mu);
      // A process stop_sidecar has killed may still have a hand-shake in its pipe: it never
      // becomes the connection again. It is announced under the lock stop_sidecar takes to
      // forget the connection, so nothing is announced once stop_sidecar has returned
      // (ready only passes the connection on; it never waits).
      if (state_.stopping) return;
      state_.connection = c;
      first = !shook_hands_;
      if (first) {
        shook_hands_ = true;
        set_start_problem(std::nullopt);
      }
      opts_.ready(c);
    }
    if (first) {
      const ServerStart why = died_after_handshake_ ? ServerStart::AfterDeath
                              : any_shook_hands_    ? ServerStart::Again
                                                    : ServerStart::First;
      any_shook_hands_ = true;
      died_after_handshake_ = false;
      if (opts_.shook_hands) opts_.shook_hands(c, why);
    }
  }
}

void Supervisor::on_stderr_line(const std::string& line) {
  opts_.log(sidecar_log_line(line));
  if (!shook_hands_ && says_something(line)) last_error_line_ = line;
}

Supervisor::Pumped Supervisor::pump(ChildProcess& child) {
  OutputLines out_lines, err_lines;
  auto take = [&](bool is_out, std::string_view bytes) {
    for (const std::string& line : (is_out ? out_lines : err_lines).feed(bytes)) {
      if (is_out) {
        on_stdout_line(line);
      } else {
        on_stderr_line(line);
      }
    }
  };
  auto finish = [&](bool is_out) {
    if (auto last = (is_out ? out_lines : err_lines).finish()) {
      if (is_out) {
        on_stdout_line(*last);
      } else {
        on_stderr_line(*last);
      }
    }
    if (is_out) {
      child.close_stdout();
    } else {
      child.close_stderr();
    }
  };
  // Reads what the pipe holds now. False at its end (or a read error, which ends it too: the
  // supervisor goes on waiting for the process).
  char buf[65536];
  auto drain = [&](bool is_out) {
    const int fd = is_out ? child.stdout_fd() : child.stderr_fd();
    if (fd < 0) return;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        take(is_out, std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      finish(is_out);
      return;
    }
  };

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({child.exit_fd(), POLLIN, 0});
    if (child.stdout_fd() >= 0) fds.push_back({child.stdout_fd(), POLLIN, 0});
    if (child.stderr_fd() >= 0) fds.push_back({child.stderr_fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Pumped::Quit;  // cannot wait any more
    }
    if (fds[0].revents) return Pumped::Quit;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents) drain(fds[i].fd == child.stdout_fd());
    }
    if (fds[1].revents) {
      // The process has ended: what it wrote is in the pipes. Anything still holding them open
      // (a program it started) is not waited for.
      drain(true);
      drain(false);
      if (child.stdout_fd() >= 0) finish(true);
      if (child.stderr_fd() >= 0) finish(false);
      return Pumped::Exited;
    }
  }
}

}  // namespace quillon
