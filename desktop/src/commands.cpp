/*
 * Holds the table of commands the page may call and fills it. prepare looks a command up and
 * checks its JSON arguments against the declared ArgSpecs; the caller then runs the body with the
 * checked arguments, so bodies read them without testing presence or kind again. add_commands
 * registers each command with its argument list, its Runs kind and a body that reaches the
 * AppState, the updater or a Framework function. Commands with no implementation get a body that
 * answers with an error.
 */
#include "commands.h"

#include "app_config.h"
#include "base/error.h"
#include "base/text.h"
#include "supervisor.h"
#include "updater.h"
#include "version.h"

namespace quillon {

namespace {

using base::json::Value;

std::string describe(ArgKind kind) {
  switch (kind) {
    case ArgKind::Port: return "a whole number from 0 to 65535";
    case ArgKind::Number: return "a number";
    case ArgKind::String: return "a string";
  }
  return "";
}

// The JSON type decides, with no conversion: the string "80" is no Port, and neither is 1.5.
bool fits(ArgKind kind, const Value& v) {
  switch (kind) {
    case ArgKind::Port:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 65535;
      // Reached by integers not stored as unsigned, such as -1, which the lower bound refuses;
      // 70000 already failed in the line above.
      if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
      return false;
    case ArgKind::Number: return v.is_number();
    case ArgKind::String: return v.is_string();
  }
  return false;
}

}  // namespace

void CommandTable::add(Command command) {
  // The key is copied first because command, name included, is moved from in the next statement. A
  // second add under the same name replaces the first.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

// The Call points at the table's own Command, so it is good only while that entry lives. Arguments
// are checked in declared order and the first failure is reported.
base::Result<CommandTable::Call> CommandTable::prepare(std::string_view name, std::string_view args_json) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return base::errorf("unknown command {}", base::quote(name));
  const Command& cmd = it->second;
  Call call{&cmd, Value::object()};
  // A command without arguments never has its JSON parsed, so even malformed text passes.
  if (cmd.args.empty()) return call;

  Value given;
  // Text that doesn't parse leaves given null, not an object, and so ends as a missing first
  // argument.
  if (auto parsed = base::json::parse(args_json)) given = std::move(*parsed);
  for (const ArgSpec& arg : cmd.args) {
    const Value* v = nullptr;
    if (given.is_object()) {
      if (auto f = given.find(arg.name); f != given.end()) v = &*f;
    }
    if (!v) return base::errorf("command {}: missing argument {}", base::quote(cmd.name), base::quote(arg.name));
    if (!fits(arg.kind, *v)) {
      return base::errorf("command {}: argument {} must be {}", base::quote(cmd.name), base::quote(arg.name),
                          describe(arg.kind));
    }
    // Only declared keys are copied; extra ones never reach the body.
    call.args[arg.name] = *v;
  }
  return call;
}

std::string not_available_yet(std::string_view command) {
  return fmt::format("command {} is not available yet", base::quote(command));
}

// The closures keep a reference to state and the bare updater pointer, so both must outlive the
// table; the Framework functions are copied in.
void add_commands(CommandTable& table, AppState& state, Framework fw) {
  auto later = [](std::string name) {
    return [name](const Value&) -> Answer { return base::Error::make(not_available_yet(name)); };
  };
  // Stubs declare real arguments, so a bad call gets the argument error before the not-available
  // one.
  auto stub = [&](std::string name, std::vector<ArgSpec> args, Runs runs) {
    table.add({name, std::move(args), runs, later(name)});
  };

  table.add({"get_connection", {}, Runs::Sync, [&state](const Value&) -> Answer { return get_connection(state); }});
  table.add({"stop_sidecar", {}, Runs::Sync, [&state](const Value&) -> Answer {
               stop_sidecar(state);
               return Value(nullptr);
             }});
  stub("open_buyin", {{"port", ArgKind::Port}, {"token", ArgKind::String}}, Runs::Async);
  stub("buyin_embed", {{"x", ArgKind::Number}, {"y", ArgKind::Number}, {"w", ArgKind::Number}, {"h", ArgKind::Number}},
       Runs::Async);
  stub("buyin_embed_hide", {}, Runs::Sync);
  stub("buyin_goto", {{"path", ArgKind::String}}, Runs::Sync);
  stub("buyin_relogin", {}, Runs::Async);
  stub("open_anchor", {}, Runs::Sync);
  stub("close_anchor", {}, Runs::Sync);
  stub("install_virtual_cable", {}, Runs::Async);
  stub("virtual_cable_installed", {}, Runs::Sync);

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
  table.add({"updater_download_and_install", {{"version", ArgKind::String}}, Runs::Async,
             [updater](const Value& args) -> Answer {
               if (!updater) return base::Error::make(kNoPendingUpdate);
               return updater->download_and_install(args.at("version").get<std::string>());
             }});
  auto permission = fw.notification_permission;
  table.add({"notification_permission", {}, Runs::Sync, [permission](const Value&) -> Answer {
               return Value(permission ? permission() : std::string("denied"));
             }});
  // Answers from the same function as notification_permission, "denied" when there is none.
  table.add({"notification_request_permission", {}, Runs::Sync, [permission](const Value&) -> Answer {
               return Value(permission ? permission() : std::string("denied"));
             }});
  table.add({"notification_send",
             {{"title", ArgKind::String}, {"body", ArgKind::String}},
             Runs::Sync,
             [notify = fw.notify](const Value& args) -> Answer {
               if (notify) notify(args.at("title").get<std::string>(), args.at("body").get<std::string>());
               return Value(nullptr);
             }});
}

}  // namespace quillon
