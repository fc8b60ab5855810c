// The commands the page may call by name: the command table of the desktop program and the
// framework operations the web UI uses. Each command names its page arguments and their types;
// a call is checked against them before its body runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/diagnostics.h"
#include "platform/installer.h"

namespace quillon {

// An answer: one JSON value, or an error whose text goes to the page unchanged.
using Answer = base::Result<base::json::Value>;

enum class ArgKind {
  Port,    // a JSON integer from 0 to 65535
  Number,  // any JSON number
  String,  // a JSON string
};

struct ArgSpec {
  std::string name;
  ArgKind kind;
};

// Synchronous commands run on the event loop's thread and answer before the next event;
// asynchronous ones run on a worker of the task pool and answer when they are done. A waiter is
// asynchronous on a thread of its own, for a body that waits as long as the user takes (an
// installer left open): it holds no worker of the pool, and quitting does not wait for it (its
// answer is dropped when the page's bridge has gone by then).
enum class Runs { Sync, Async, Waiter };

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Runs runs = Runs::Sync;
  // Gets an object holding exactly the checked arguments.
  std::function<Answer(const base::json::Value& args)> body;
  // When set: runs where the call arrives (the event loop's thread), after the arguments were
  // checked and before the body starts, for what must happen in the order of the calls even
  // when the body runs on a worker.
  std::function<void(const base::json::Value& args)> on_call{};
};

class CommandTable {
 public:
  void add(Command command);
  // Sets the on_call step of a command added before.
  void add_on_call(std::string_view name, std::function<void(const base::json::Value& args)> on_call);

  struct Call {
    const Command* command;
    base::json::Value args;
  };
  // Finds the command by its exact name and checks its arguments in args_json (the page's
  // argument object; keys a command does not use are ignored). The error names the command, and
  // the argument where one is missing or wrong.
  base::Result<Call> prepare(std::string_view name, std::string_view args_json) const;

  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

class ConsoleActions;
class Updater;

// The log's commands (the settings page's 日志 card): its folder shown in the system's file
// manager, and the diagnostics file saved where the operator chooses.
struct LogCommands {
  DiagnosticsSources sources;  // the log's folder and the server's settings
  std::string opener;          // opens a folder in the system's file manager: "<opener> <folder>"
  // Where the diagnostics file goes, given a file name to suggest: asked of the operator (a save
  // dialog); none when they cancelled. Called on a thread of its own, where it waits.
  std::function<std::optional<std::string>(const std::string& suggested)> choose_path{};
};

// open_log_folder's error, followed by the reason where there is one (save_diagnostics' is
// kCannotSaveDiagnostics).
inline constexpr const char* kCannotOpenLogFolder = "无法打开日志文件夹";

// What the framework operations need of the application around them.
struct Framework {
  Updater* updater = nullptr;        // "updater_check", "updater_download", "updater_install"; none: they fail
  std::function<void()> relaunch{};  // quit, then start a new copy once the event loop has ended
  std::function<std::string()> notification_permission{};  // "granted" or "denied"
  std::function<void(const std::string& title, const std::string& body)> notify{};
  // The Douyin console views; without them the console commands answer kNoConsoleViews.
  ConsoleActions* consoles = nullptr;
  InstallerOptions installer = InstallerOptions::built_in();
  LogCommands logs{};
};

// The answer of a console command in a program without console views.
inline constexpr const char* kNoConsoleViews = "the console views are not available";

// Every command the page may call.
void add_commands(CommandTable& table, AppState& state, Framework framework);

// The error of a command whose body is not built yet.
std::string not_available_yet(std::string_view command);

}  // namespace quillon
