/*
 * Fills the table of commands the page may call and turns a call by name into a checked one.
 * add_commands registers the bodies, which capture what they need from the application; prepare
 * finds a command and copies its declared arguments into a new object. The caller then runs
 * on_call, where one is set, before the body. A body answers with a JSON value, or with an error
 * whose text the page shows. The captured state, console views and updater are held by reference
 * or raw pointer, so they must outlive the table.
 */
#include "window/commands.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "consoles/console_actions.h"
#include "core/app_config.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/installer.h"
#include "server/supervisor.h"
#include "update/updater.h"

namespace quillon {

namespace {

using base::json::Value;

// The text completes prepare's "argument ... must be", so it has to read as a noun phrase.
std::string describe(ArgKind kind) {
  switch (kind) {
    case ArgKind::Port: return "a whole number from 0 to 65535";
    case ArgKind::Number: return "a number";
    case ArgKind::String: return "a string";
  }
  return "";
}

// Judges the JSON type as parsed and converts nothing: the string "80" is no Port, and neither is
// 1.5, which is a number but not an integer.
bool fits(ArgKind kind, const Value& v) {
  switch (kind) {
    case ArgKind::Port:
      // Unsigned values are compared in their own type, so a huge one is never read as signed.
      // 70000 fails here; -1 is not unsigned and fails the lower bound in the signed test below.
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 65535;
      if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
      return false;
    case ArgKind::Number: return v.is_number();
    case ArgKind::String: return v.is_string();
  }
  return false;
}

// open_log_folder's body: the folder (made when it is missing) opened with "<opener> <folder>",
// which returns once the file manager has it; its path.
Answer open_log_folder(const LogCommands& o) {
  const std::string& dir = o.sources.log_dir;
  if (dir.empty()) return base::errorf("{}: 没有日志文件夹", kCannotOpenLogFolder);
  std::error_code ec;
  // The error_code overload does not throw, and a folder that already exists is no error. The
  // opener is tried whatever the outcome.
  std::filesystem::create_directories(dir, ec);
  // A program that cannot be started is reported with its reason, unlike the failed exit below,
  // which has none to give.
  auto pid = spawn_program(o.opener, {dir}, Streams::Shared);
  if (!pid) return base::errorf("{}: {}", kCannotOpenLogFolder, pid.error().text());
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait with EINTR before the opener has ended; waiting again keeps
  // its exit status from being lost and the child from staying unreaped.
  while ((r = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Success needs all three: the wait returned this child, it ended by itself rather than by a
  // signal, and its exit code is 0. An opener ending with 3 gives the bare message.
  if (r != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::make(kCannotOpenLogFolder);
  return Value(dir);
}

// save_diagnostics' body: the operator chooses where, then the file is gathered and written; its
// path, or null when they cancelled.
Answer save_diagnostics(AppState& state, const LogCommands& o) {
  if (!o.choose_path) return base::errorf("{}: 没有保存对话框", kCannotSaveDiagnostics);
  const std::optional<std::string> path = o.choose_path(diagnostics_file_name());
  // Cancelling is a successful answer of null, not an error; an empty path counts as cancelled
  // too.
  if (!path || path->empty()) return Value(nullptr);
  // Gathered after the choice, so a cancelled dialog costs nothing and the file shows the state at
  // the moment of saving.
  const std::string text = diagnostics_text(gather_diagnostics(state, o.sources));
  if (base::Error err = write_diagnostics(*path, text)) return err;
  // The text is already complete here, so this line is not in the file it reports.
  logf("[app] diagnostics saved to {} ({} bytes)", *path, text.size());
  return Value(*path);
}

}  // namespace

void CommandTable::add(Command command) {
  // The key is a copy because the command is moved into the map by the same call and must keep its
  // own name, which prepare quotes in its errors. Adding a name again replaces the whole earlier
  // command, its on_call included.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

void CommandTable::add_on_call(std::string_view name, std::function<void(const base::json::Value&)> on_call) {
  // A name not in the table is passed over silently, so this has to come after the command's add.
  if (auto it = commands_.find(name); it != commands_.end()) it->second.on_call = std::move(on_call);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

// The returned Call points into the map, so it is valid only while the table keeps that command.
// Adding other commands does not move it.
base::Result<CommandTable::Call> CommandTable::prepare(std::string_view name, std::string_view args_json) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return base::errorf("unknown command {}", base::quote(name));
  const Command& cmd = it->second;
  Call call{&cmd, Value::object()};
  // Without declared arguments the page's text is not even parsed, so malformed JSON is no error
  // for such a command.
  if (cmd.args.empty()) return call;

  // Text that does not parse leaves this null, which is no object, so the first declared argument
  // is reported missing: "{" for buyin_goto names "path".
  Value given;
  if (auto parsed = base::json::parse(args_json)) given = std::move(*parsed);
  // Checked in declared order, stopping at the first failure: open_buyin called with {} complains
  // of "port", not "token".
  for (const ArgSpec& arg : cmd.args) {
    const Value* v = nullptr;
    if (given.is_object()) {
      if (auto f = given.find(arg.name); f != given.end()) v = &*f;
    }
    // A key present with a JSON null is not missing; it goes on to fail the type check.
    if (!v) return base::errorf("command {}: missing argument {}", base::quote(cmd.name), base::quote(arg.name));
    if (!fits(arg.kind, *v)) {
      return base::errorf("command {}: argument {} must be {}", base::quote(cmd.name), base::quote(arg.name),
                          describe(arg.kind));
    }
    // Undeclared keys are left behind here. Bodies rely on this copy: their at() and get() calls
    // need no checks of their own.
    call.args[arg.name] = *v;
  }
  return call;
}

std::string not_available_yet(std::string_view command) {
  return fmt::format("command {} is not available yet", base::quote(command));
}

void add_commands(CommandTable& table, AppState& state, Framework fw) {
  // A console command: the operation on the views, null when it succeeded.
  ConsoleActions* consoles = fw.consoles;
  // Holds the table by reference, which is sound because it is used only while add_commands runs;
  // the bodies it registers capture the views' pointer and the operation by value.
  auto console = [&table, consoles](std::string name, std::vector<ArgSpec> args, Runs runs,
                                    std::function<base::Error(ConsoleActions&, const Value&)> op) {
    table.add({std::move(name), std::move(args), runs, [consoles, op = std::move(op)](const Value& a) -> Answer {
                 // Tested at the call, so a program without views still has these commands and
                 // answers with a reason instead of "unknown command".
                 if (!consoles) return base::Error::make(kNoConsoleViews);
                 if (base::Error err = op(*consoles, a)) return err;
                 return Value(nullptr);
               }});
  };

  table.add({"get_connection", {}, Runs::Sync, [&state](const Value&) -> Answer { return get_connection(state); }});
  table.add({"stop_sidecar", {}, Runs::Sync, [&state](const Value&) -> Answer {
               stop_sidecar(state);
               return Value(nullptr);
             }});
  // The page's connection is checked, then not needed: the Buyin console never sees it.
  console("open_buyin", {{"port", ArgKind::Port}, {"token", ArgKind::String}}, Runs::Async,
          [](ConsoleActions& c, const Value&) { return c.open_buyin(); });
  console("buyin_embed", {{"x", ArgKind::Number}, {"y", ArgKind::Number}, {"w", ArgKind::Number}, {"h", ArgKind::Number}},
          Runs::Async, [](ConsoleActions& c, const Value& a) {
            return c.buyin_embed(a.at("x").get<double>(), a.at("y").get<double>(), a.at("w").get<double>(),
                                 a.at("h").get<double>());
          });
  // The page's wish to see the embedded view, and where, is taken in the order of its calls, so
  // an embed still on its way can never show the view after a later hide, nor place it where the
  // page asked before.
  table.add_on_call("buyin_embed", [consoles](const Value& a) {
    // This step has no answer to give; without views the body reports the error right after.
    if (consoles) {
      consoles->embed_requested(a.at("x").get<double>(), a.at("y").get<double>(), a.at("w").get<double>(),
                                a.at("h").get<double>());
    }
  });
  console("buyin_embed_hide", {}, Runs::Sync, [](ConsoleActions& c, const Value&) { return c.buyin_embed_hide(); });
  console("buyin_goto", {{"path", ArgKind::String}}, Runs::Sync,
          [](ConsoleActions& c, const Value& a) { return c.buyin_goto(a.at("path").get<std::string>()); });
  console("buyin_relogin", {}, Runs::Async, [](ConsoleActions& c, const Value&) { return c.buyin_relogin(); });
  console("open_anchor", {}, Runs::Sync, [](ConsoleActions& c, const Value&) { return c.open_anchor(); });
  console("close_anchor", {}, Runs::Sync, [](ConsoleActions& c, const Value&) { return c.close_anchor(); });
  // The body blocks until the installer is closed, hence a thread of its own. The answer is a
  // boolean, not null.
  table.add({"install_virtual_cable", {}, Runs::Waiter, [installer = fw.installer](const Value&) -> Answer {
               auto present = install_virtual_cable(installer);
               if (!present) return present.error();
               return Value(*present);
             }});
  table.add({"virtual_cable_installed", {}, Runs::Sync, [installer = fw.installer](const Value&) -> Answer {
               return Value(virtual_cable_installed(installer));
             }});

  // The log: its folder shown (the opener returns at once), the diagnostics file saved (the save
  // dialog waits for the operator as long as they take).
  table.add({"open_log_folder", {}, Runs::Async, [logs = fw.logs](const Value&) -> Answer { return open_log_folder(logs); }});
  table.add({"save_diagnostics", {}, Runs::Waiter,
             [&state, logs = fw.logs](const Value&) -> Answer { return save_diagnostics(state, logs); }});

  // Framework operations of the web UI.
  table.add({"app_version", {}, Runs::Sync, [](const Value&) -> Answer { return Value(program_version()); }});
  table.add({"app_relaunch", {}, Runs::Sync, [relaunch = fw.relaunch](const Value&) -> Answer {
               if (relaunch) relaunch();
               return Value(nullptr);
             }});
  // The updater: both block on the network, so they run on the pool.
  Updater* updater = fw.updater;
  table.add({"updater_check", {{"installId", ArgKind::String}}, Runs::Async, [updater](const Value& args) -> Answer {
               if (!updater) return base::Error::make("检查更新失败: the updater is not available");
               return updater->check(args.at("installId").get<std::string>());
             }});
  table.add({"updater_download", {{"version", ArgKind::String}}, Runs::Async, [updater](const Value& args) -> Answer {
               // Without an updater, downloading and installing fail as they would with no update
               // pending.
               if (!updater) return base::Error::make(kNoPendingUpdate);
               return updater->download(args.at("version").get<std::string>());
             }});
  table.add({"updater_install", {{"version", ArgKind::String}}, Runs::Async, [updater](const Value& args) -> Answer {
               if (!updater) return base::Error::make(kNoPendingUpdate);
               return updater->install(args.at("version").get<std::string>());
             }});
  table.add({"updater_last_error", {}, Runs::Sync, [updater](const Value&) -> Answer {
               // Null stands both for no error so far and for no updater.
               auto e = updater ? updater->last_error() : std::nullopt;
               return e ? Value(*e) : Value(nullptr);
             }});
  auto permission = fw.notification_permission;
  table.add({"notification_permission", {}, Runs::Sync, [permission](const Value&) -> Answer {
               return Value(permission ? permission() : std::string("denied"));
             }});
  // Calls the same function as notification_permission, so both give one answer, "denied" where
  // none is set.
  table.add({"notification_request_permission", {}, Runs::Sync, [permission](const Value&) -> Answer {
               return Value(permission ? permission() : std::string("denied"));
             }});
  table.add({"notification_send",
             {{"title", ArgKind::String}, {"body", ArgKind::String}},
             Runs::Sync,
             [notify = fw.notify](const Value& args) -> Answer {
               // Null is answered even when no notify is set; it does not tell the page that
               // anything was shown.
               if (notify) notify(args.at("title").get<std::string>(), args.at("body").get<std::string>());
               return Value(nullptr);
             }});
}

}  // namespace quillon
