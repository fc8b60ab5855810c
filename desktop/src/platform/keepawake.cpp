/*
 * Turns a polled room state into two holds that move together. Each tick reads the state over the
 * current connection, then tells the inhibitor and the activity to hold or release; held_
 * remembers what was asked last and failures_ counts the failed reads. SleepInhibitor carries out
 * its hold by starting and killing a child process tracked in pid_.
 */
#include "platform/keepawake.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/app_config.h"
#include "core/child_process.h"
#include "core/executable.h"
#include "core/log.h"
#include "core/server_client.h"
#include "platform/app_activity.h"

namespace quillon {

namespace {

constexpr std::chrono::seconds kStateTimeout{3};

}  // namespace

SleepInhibitor::SleepInhibitor(Options options) : opts_(std::move(options)) {
  if (opts_.program.empty()) opts_.program = resolve_beside_executable(config::kKeepAwakeProgram);
  if (opts_.args.empty()) opts_.args = {"-dims", "-w", std::to_string(::getpid())};
  if (!opts_.log) opts_.log = [](std::string_view line) { log_line(line); };
}

SleepInhibitor::~SleepInhibitor() { end(); }

void SleepInhibitor::hold() {
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    // WNOHANG makes this a question, not a wait: 0 means the tool still runs, its own id that it
    // ended and is now collected.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return;  // still running
    pid_ = -1;           // ended, or its status cannot be read
  }
  auto pid = spawn_program(opts_.program, opts_.args, Streams::Null);
  if (!pid) {
    opts_.log("[keepawake] caffeinate 启动失败: " + pid.error().text() + "\n");
    return;
  }
  pid_ = *pid;
  opts_.log("[keepawake] 直播中,已阻止系统休眠\n");
}

void SleepInhibitor::release() {
  if (pid_ <= 0) return;
  end();
  opts_.log("[keepawake] 直播结束,恢复系统休眠\n");
}

void SleepInhibitor::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A killed child stays a zombie until it is collected, so pid_ is cleared only after the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<std::string> fetch_state(const Connection& c) {
  auto now = read_live_now(c, kStateTimeout);
  if (!now) return std::nullopt;
  return now->state;
}

KeepAwake::KeepAwake(AppState& state, Options options)
    : state_(state), opts_(std::move(options)), thread_("[keepawake] check failed", opts_.period, [this] { tick(); }) {
  if (!opts_.fetch) opts_.fetch = fetch_state;
  if (!opts_.inhibitor) opts_.inhibitor = std::make_unique<SleepInhibitor>();
  if (!opts_.activity) opts_.activity = std::make_unique<ActivityInhibitor>();
}

KeepAwake::~KeepAwake() {
  // The thread must be gone first, since a tick in progress still uses both objects.
  stop();
  opts_.inhibitor.reset();
  opts_.activity.reset();
}

void KeepAwake::start() { thread_.start(); }

void KeepAwake::stop() { thread_.stop(); }

void KeepAwake::tick() {
  std::optional<std::string> live;
  if (const auto conn = current_conn(state_)) live = opts_.fetch(*conn);
  if (live) {
    failures_ = 0;
    if (*live == "running" || *live == "preparing") {
      // Called at each live check, not just the first, so a tool that has died is started again.
      opts_.inhibitor->hold();
      opts_.activity->hold();
      held_ = true;
    } else if (held_) {
      opts_.inhibitor->release();
      opts_.activity->release();
      held_ = false;
    }
    return;
  }
  // Without the cap, 255 + 1 would wrap to 0 and the count would start over.
  if (failures_ < 255) failures_ = static_cast<std::uint8_t>(failures_ + 1);
  // Two failed reads leave the hold in place; the third releases it once, as held_ is false from
  // then on.
  if (failures_ >= 3 && held_) {
    opts_.inhibitor->release();
    opts_.activity->release();
    held_ = false;
  }
}

}  // namespace quillon
