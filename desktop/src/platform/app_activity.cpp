/*
 * Keeps one activity at a time: token_ is both the handle to give back and the mark that one is
 * held, so a repeated hold or release does nothing.
 */
#include "platform/app_activity.h"

#include <utility>

#include "core/log.h"

namespace quillon {

namespace {

constexpr std::string_view kReason = "Tovanne Dari: a live room is on air";

}  // namespace

#if !defined(__APPLE__)
// No App Nap here: the token only marks the activity as begun.
void* begin_system_activity(std::string_view) {
  // A static's address is never null, so hold takes the activity as begun.
  static char token;
  return &token;
}
void end_system_activity(void*) {}
#endif

ActivityInhibitor::ActivityInhibitor(Options options) : opts_(std::move(options)) {
  if (!opts_.begin) opts_.begin = begin_system_activity;
  if (!opts_.end) opts_.end = end_system_activity;
  if (!opts_.log) opts_.log = [](std::string_view line) { log_line(line); };
}

ActivityInhibitor::~ActivityInhibitor() {
  if (token_) opts_.end(token_);
}

void ActivityInhibitor::hold() {
  if (token_) return;
  token_ = opts_.begin(kReason);
  // A begin that gave null leaves token_ empty, and the next hold tries again.
  if (token_) opts_.log("[keepawake] 直播中,本程序已开始活动(不进入 App Nap)\n");
}

void ActivityInhibitor::release() {
  if (!token_) return;
  opts_.end(token_);
  token_ = nullptr;
  opts_.log("[keepawake] 直播结束,本程序已结束活动\n");
}

}  // namespace quillon
