/*
 * Adds switches to the web engine's flags when they are missing. Each settle function reads the
 * environment, hands the text to a pure function that returns the wanted flags, and writes back
 * only if the result differs. Both edit the same variable starting from its current value, so the
 * second call keeps what the first one added. They must run before the engine reads that variable.
 */
#include "app/engine_processes.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <string_view>

#include "core/log.h"

namespace quillon {

namespace {

constexpr char kFlagsEnv[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kNoSandboxEnv[] = "QTWEBENGINE_DISABLE_SANDBOX";

// Compares whole words, so "--no-sandboxing" does not count as "no-sandbox"; name is passed
// without its dashes.
bool has_switch(std::string_view flags, std::string_view name) {
  std::size_t i = 0;
  while (i < flags.size()) {
    while (i < flags.size() && flags[i] == ' ') ++i;
    // After the last space find returns npos, which min cuts down to the end of the string.
    const std::size_t end = std::min(flags.find(' ', i), flags.size());
    std::string_view word = flags.substr(i, end - i);
    if (word.starts_with("--")) word.remove_prefix(2);
    if (word == name) return true;
    i = end;
  }
  return false;
}

}  // namespace

std::string engine_flags_for_processes(const std::optional<std::string>& disable_sandbox, const std::string& flags) {
#if defined(Q_OS_MACOS)
  (void)disable_sandbox;
  return flags;
#else
  const bool no_sandbox = disable_sandbox.has_value() || has_switch(flags, "no-sandbox");
  if (!no_sandbox || has_switch(flags, "no-zygote")) return flags;
  return flags.empty() ? "--no-zygote" : flags + " --no-zygote";
#endif
}

std::string engine_flags_for_renderers(const std::string& flags) {
  constexpr std::string_view kSwitch = "disable-renderer-backgrounding";
  if (has_switch(flags, kSwitch)) return flags;
  return flags.empty() ? "--" + std::string(kSwitch) : flags + " --" + std::string(kSwitch);
}

void settle_renderer_priority() {
  const std::string flags = qgetenv(kFlagsEnv).toStdString();
  const std::string wanted = engine_flags_for_renderers(flags);
  if (wanted != flags) qputenv(kFlagsEnv, QByteArray::fromStdString(wanted));
}

void settle_engine_processes() {
  std::optional<std::string> disable_sandbox;
  // qgetenv returns empty bytes both for an unset variable and for an empty one, so presence is
  // asked separately: set but empty still counts as sandbox off.
  if (qEnvironmentVariableIsSet(kNoSandboxEnv)) disable_sandbox = qgetenv(kNoSandboxEnv).toStdString();
  const std::string flags = qgetenv(kFlagsEnv).toStdString();
  const std::string wanted = engine_flags_for_processes(disable_sandbox, flags);
  if (wanted == flags) return;
  qputenv(kFlagsEnv, QByteArray::fromStdString(wanted));
  log_line("[app] the web engine runs without its sandbox: renderers started without zygotes");
}

}  // namespace quillon
