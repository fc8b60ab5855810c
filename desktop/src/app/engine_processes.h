// The web engine's zygotes: two processes (some 100 MiB of resident memory between them) from
// which the engine forks its renderers already set up for its sandbox. Where the engine runs
// without its sandbox anyway (QTWEBENGINE_DISABLE_SANDBOX set, which the engine takes as "no
// sandbox" whatever its value, or --no-sandbox among its flags: as root, under the tests) they
// serve nothing, and the engine starts its renderers directly (--no-zygote). With the sandbox on
// nothing changes: the engine needs its zygotes then, and refuses --no-zygote. macOS has none.
#pragma once

#include <optional>
#include <string>

namespace quillon {

// The engine's flags (QTWEBENGINE_CHROMIUM_FLAGS, switches separated by spaces) as they should be:
// with --no-zygote added where the sandbox is off (disable_sandbox: QTWEBENGINE_DISABLE_SANDBOX as
// the environment has it, nullopt when unset), else unchanged.
std::string engine_flags_for_processes(const std::optional<std::string>& disable_sandbox, const std::string& flags);

// Applies it to this process's environment, before the engine starts; logs a change.
void settle_engine_processes();

// The engine's flags with --disable-renderer-backgrounding added (unless it is there). A renderer
// none of whose pages is drawn (the embedded Buyin view hidden behind another page of the UI,
// whose page stays visible to the engine but has no picture to draw) would otherwise be lowered
// to a background process: a lower priority, and on macOS the background role, under which the
// system coalesces its timers and lets App Nap take it. The console pages keep their pace in
// every renderer; the switch is process-wide, the app's own page keeps its priority too.
std::string engine_flags_for_renderers(const std::string& flags);

// Applies it to this process's environment, before the engine starts.
void settle_renderer_priority();

}  // namespace quillon
