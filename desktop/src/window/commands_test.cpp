/*
 * Calls the desktop commands the way the page does and compares the exact answers and error texts.
 * Table registers the real commands over recording console views and a temporary folder, and its
 * call runs prepare, on_call and the body in turn on the test's thread. Shell scripts written by
 * the tests play the system's opener, so their exit and duration can be set. The installer test
 * goes through Bridge instead, since it is about which thread waits; for the rest, how a command
 * runs is read from its entry.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "consoles/console_actions.h"
#include "server/supervisor.h"
#include "window/bridge.h"
#include "window/commands.h"

using namespace quillon;

namespace {

// The console views as the command table reaches them: every call noted, each answering the
// error set for it (none: success).
struct FakeConsoles : ConsoleActions {
  std::vector<std::string> calls;
  // Keyed by the command's name alone, without the arguments that follow it in calls. An entry
  // stays, so later calls of that name fail as well.
  std::map<std::string, std::string> fail;
  base::Error note(std::string call) {
    // Takes the part before the first space: "buyin_embed 1 2 3 4" gives "buyin_embed". With no
    // space the whole text is the name. It must be cut before call is moved away on the next line.
    const std::string name = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    auto it = fail.find(name);
    return it == fail.end() ? base::Error() : base::Error::make(it->second);
  }
  base::Error open_buyin() override { return note("open_buyin"); }
  base::Error open_anchor() override { return note("open_anchor"); }
  base::Error close_anchor() override { return note("close_anchor"); }
  // Nothing to fail: only recorded.
  void embed_requested(double x, double y, double w, double h) override {
    // Goes into the same list as the operations, so a test can see that it came before
    // buyin_embed's body.
    calls.push_back(fmt::format("embed_requested {} {} {} {}", x, y, w, h));
  }
  base::Error buyin_embed(double x, double y, double w, double h) override {
    return note(fmt::format("buyin_embed {} {} {} {}", x, y, w, h));
  }
  base::Error buyin_embed_hide() override { return note("buyin_embed_hide"); }
  base::Error buyin_goto(const std::string& path) override { return note("buyin_goto " + path); }
  base::Error buyin_relogin() override { return note("buyin_relogin"); }
};

// One program as the commands see it. The registered bodies point at state, consoles and this
// object itself, so a Table must stay where it was built and not be copied.
struct Table {
  AppState state;
  CommandTable table;
  FakeConsoles consoles;
  // Removed with its contents when the Table goes, so files made by one test are not seen by the
  // next.
  QTemporaryDir dir;
  int relaunches = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  explicit Table(bool with_consoles = true) {
    // The driver is looked for in the temporary folder and the opener does not exist, so neither a
    // driver installed on the machine nor its real installer can affect a test.
    add_commands(table, state,
                 Framework{.relaunch = [this] { ++relaunches; },
                           .notification_permission = [] { return std::string("granted"); },
                           .notify = [this](const std::string& t, const std::string& b) { notes.emplace_back(t, b); },
                           .consoles = with_consoles ? &consoles : nullptr,
                           .installer = InstallerOptions{.resource_dir = dir.path().toStdString(),
                                                         .dev_dir = "",
                                                         .package = "resources/BlackHole2ch-0.7.1.pkg",
                                                         .opener = "/nonexistent/open",
                                                         .driver = (dir.path() + "/BlackHole2ch.driver").toStdString()}});
  }
  // The answer as the page gets it: ok and the JSON text, or not ok and the error text.
  std::pair<bool, QString> call(const std::string& name, const std::string& args = "{}") {
    // A refused call ends here: neither on_call nor the body runs, which is the promise bodies
    // rely on when they read arguments unchecked.
    auto c = table.prepare(name, args);
    if (!c) return {false, QString::fromStdString(c.error().text())};
    // Same order as the command's contract: after the checks, before the body. Everything runs on
    // this thread, whatever the command's runs says.
    if (c->command->on_call) c->command->on_call(c->args);
    auto a = c->command->body(c->args);
    if (!a) return {false, QString::fromStdString(a.error().text())};
    return {true, QString::fromStdString(base::json::marshal(*a))};
  }
};

}  // namespace

// Each test builds its own Table, so the tests share no commands or recorded calls and can run in
// any order.
class CommandsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_command_of_the_table_is_there() {
    Table t;
    const auto names = t.table.names();
    for (const char* n : {"get_connection",
                          "stop_sidecar",
                          "open_buyin",
                          "buyin_embed",
                          "buyin_embed_hide",
                          "buyin_goto",
                          "buyin_relogin",
                          "open_anchor",
                          "close_anchor",
                          "install_virtual_cable",
                          "virtual_cable_installed",
                          "open_log_folder",
                          "save_diagnostics",
                          "app_version",
                          "app_relaunch",
                          "notification_permission",
                          "notification_request_permission",
                          "notification_send",
                          "updater_check",
                          "updater_download",
                          "updater_install",
                          "updater_last_error"}) {
      // The name is given as the message, so a failure says which command is missing.
      QVERIFY2(std::find(names.begin(), names.end(), n) != names.end(), n);
    }
    // The loop finds only missing names; the count finds extra ones. A new command needs both its
    // name in the list and a higher number here.
    QCOMPARE(names.size(), std::size_t(22));
  }

  // The whole text is expected in each row because the page gets it unchanged; rewording an error
  // in prepare or describe means changing these rows.
  void refusals_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("error");
    // The misspelling is deliberate: a near match must not be accepted.
    QTest::newRow("unknown name") << "get_conection" << "{}" << R"(unknown command "get_conection")";
    QTest::newRow("names are case-sensitive") << "Get_Connection" << "{}" << R"(unknown command "Get_Connection")";
    QTest::newRow("a framework name of another kind") << "plugin:process|exit" << "{}"
                                                      << R"(unknown command "plugin:process|exit")";
    // Port 80 passes first, so the error is about the second declared argument.
    QTest::newRow("missing token") << "open_buyin" << R"({"port":80})"
                                   << R"(command "open_buyin": missing argument "token")";
    QTest::newRow("port 70000") << "open_buyin" << R"({"port":70000,"token":"t"})"
                                << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    // A negative number takes the signed branch of the port check, while 70000 above takes the
    // unsigned one.
    QTest::newRow("port -1") << "open_buyin" << R"({"port":-1,"token":"t"})"
                             << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    // A fraction is neither kind of integer, so it is refused rather than rounded to 1 or 2.
    QTest::newRow("port 1.5") << "open_buyin" << R"({"port":1.5,"token":"t"})"
                              << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    QTest::newRow("port as string") << "open_buyin" << R"({"port":"80","token":"t"})"
                                    << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    QTest::newRow("token a number") << "open_buyin" << R"({"port":80,"token":1})"
                                    << R"(command "open_buyin": argument "token" must be a string)";
    // Valid JSON but no object, while the next row is not JSON at all; both must end as a missing
    // argument and not as a parse error.
    QTest::newRow("no argument object") << "buyin_goto" << "null" << R"(command "buyin_goto": missing argument "path")";
    QTest::newRow("arguments not json") << "buyin_goto" << "{" << R"(command "buyin_goto": missing argument "path")";
    // x is checked first and passes, so the error names y; the valid w and h are not reached.
    QTest::newRow("rectangle with a string") << "buyin_embed" << R"({"x":1,"y":"2","w":3,"h":4})"
                                             << R"(command "buyin_embed": argument "y" must be a number)";
    // The key is there, so this is a wrong type and not a missing argument.
    QTest::newRow("goto without a path") << "buyin_goto" << R"({"path":null})"
                                         << R"(command "buyin_goto": argument "path" must be a string)";
    QTest::newRow("notification without body") << "notification_send" << R"({"title":"t"})"
                                               << R"(command "notification_send": missing argument "body")";
  }
  void refusals() {
    QFETCH(QString, name);
    QFETCH(QString, args);
    QFETCH(QString, error);
    Table t;
    auto [ok, text] = t.call(name.toStdString(), args.toStdString());
    QVERIFY(!ok);
    QCOMPARE(text, error);
  }

  void console_commands_reach_the_views() {
    Table t;
    using Answer = std::pair<bool, QString>;
    // Success without a result reaches the page as the JSON text null.
    const Answer ok{true, "null"};
    // The port and token are required, yet the list below holds a bare "open_buyin": they are not
    // passed to the views.
    QCOMPARE(t.call("open_buyin", R"({"port":80,"token":"t"})"), ok);
    // The undeclared z is dropped by prepare, and 0.4 shows that sizes are not rounded on the way.
    QCOMPARE(t.call("buyin_embed", R"({"x":10.25,"y":20.5,"w":0.4,"h":200,"z":"ignored"})"), ok);  // fractions accepted
    QCOMPARE(t.call("buyin_embed_hide"), ok);
    QCOMPARE(t.call("buyin_goto", R"({"path":"/dashboard/merch-picking-cart"})"), ok);
    QCOMPARE(t.call("buyin_relogin"), ok);
    QCOMPARE(t.call("open_anchor"), ok);
    QCOMPARE(t.call("close_anchor"), ok);
    // buyin_embed's wish to be shown is taken as the call arrives, before its body.
    QCOMPARE(t.consoles.calls,
             (std::vector<std::string>{"open_buyin", "embed_requested 10.25 20.5 0.4 200",
                                       "buyin_embed 10.25 20.5 0.4 200",
                                       "buyin_embed_hide", "buyin_goto /dashboard/merch-picking-cart", "buyin_relogin",
                                       "open_anchor", "close_anchor"}));
    // A failure of the views is the page's error text, unchanged.
    t.consoles.fail["buyin_goto"] = "百应尚未打开";
    // The fake's error must arrive without a prefix or the command's name.
    QCOMPARE(t.call("buyin_goto", R"({"path":"/"})"), Answer(false, "百应尚未打开"));
    t.consoles.fail["buyin_embed"] = "main window missing";
    QCOMPARE(t.call("buyin_embed", R"({"x":1,"y":2,"w":3,"h":4})"), Answer(false, "main window missing"));
    // Without console views every console command says so.
    Table bare(false);
    QCOMPARE(bare.call("open_anchor"), Answer(false, "the console views are not available"));
    // This command has an on_call step too, which must get past the absent views for the body to
    // give this error.
    QCOMPARE(bare.call("buyin_embed", R"({"x":1,"y":2,"w":3,"h":4})"), Answer(false, "the console views are not available"));
  }

  void the_virtual_cable_commands_answer_booleans() {
    Table t;
    // Nothing has been made at the driver's path yet.
    QCOMPARE(t.call("virtual_cable_installed"), std::make_pair(true, QString("false")));
    // The opener does not exist either, so this text shows that the package is looked for before
    // anything is started.
    QCOMPARE(t.call("install_virtual_cable"), std::make_pair(false, QString("安装包缺失: resources/BlackHole2ch-0.7.1.pkg")));
    // Existence at the driver's path is what counts: an empty folder is enough for the answer to
    // turn true.
    QVERIFY(QDir().mkpath(t.dir.path() + "/BlackHole2ch.driver"));
    QCOMPARE(t.call("virtual_cable_installed", R"({"any":1})"), std::make_pair(true, QString("true")));
    QVERIFY(QDir().mkpath(t.dir.path() + "/resources"));
    QFile pkg(t.dir.path() + "/resources/BlackHole2ch-0.7.1.pkg");
    QVERIFY(pkg.open(QIODevice::WriteOnly));
    pkg.close();
    // With a package file in place the next obstacle is the opener. The driver folder exists by
    // now, so a driver already present does not keep the installer from being opened.
    QCOMPARE(t.call("install_virtual_cable"),
             std::make_pair(false, QString("无法打开安装程序: /nonexistent/open: No such file or directory")));
  }

  // The installer stays open as long as the user takes: its wait holds no worker of the task
  // pool (which quitting waits for), its answer still comes, and a bridge gone meanwhile (the
  // program quitting) drops it.
  void the_installer_is_waited_for_off_the_task_pool() {
    Table t;
    QVERIFY(QDir().mkpath(t.dir.path() + "/resources"));
    QFile pkg(t.dir.path() + "/resources/BlackHole2ch-0.7.1.pkg");
    QVERIFY(pkg.open(QIODevice::WriteOnly));
    pkg.close();
    // started gains a line for each opener that begins; the appearance of go lets all of them end.
    const QString opener = t.dir.path() + "/open", go = t.dir.path() + "/go", started = t.dir.path() + "/started";
    QFile script(opener);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Notes its start, then polls every 20 ms for go, like an installer the user leaves open. It
    // ends with 0 and installs nothing.
    script.write(
        QString("#!/bin/sh\necho x >> '%1'\nwhile [ ! -e '%2' ]; do sleep 0.02; done\n").arg(started, go).toUtf8());
    script.close();
    ::chmod(opener.toUtf8().constData(), 0755);
    // The constructor's commands hold copies of the old installer options, so the table is filled
    // anew, before a bridge uses it.
    t.table = CommandTable();
    add_commands(t.table, t.state,
                 Framework{.installer = InstallerOptions{.resource_dir = t.dir.path().toStdString(),
                                                         .package = "resources/BlackHole2ch-0.7.1.pkg",
                                                         .opener = opener.toStdString(),
                                                         .driver = (t.dir.path() + "/none").toStdString()}});
    // Counts the starts noted so far; the file does not exist before the first, which counts as 0.
    auto opens = [&] {
      QFile f(started);
      return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };
    // A pool of the test's own, so the counts below see no other work. It is declared before
    // release and thus destroyed after it: go is made first, even when a check fails and returns
    // early.
    QThreadPool pool;
    // Whatever happens, the openers end before the pool goes (it waits for what it runs).
    const std::shared_ptr<void> release(nullptr, [go](void*) { QFile(go).open(QIODevice::WriteOnly); });
    {
      Bridge gone(t.table, nullptr, &pool);
      gone.call("1", "install_virtual_cable", "{}");
      // The bridge may go only once its opener is really running; otherwise no answer would be
      // outstanding to drop.
      QVERIFY(QTest::qWaitFor([&] { return opens() == 1; }, 20000));
    }
    Bridge bridge(t.table, nullptr, &pool);
    QSignalSpy replies(&bridge, &Bridge::reply);
    bridge.call("2", "install_virtual_cable", "{}");
    // Two, because the first opener is still waiting for go although its bridge has gone.
    QVERIFY(QTest::qWaitFor([&] { return opens() == 2; }, 20000));
    // With a timeout of 0 this is true only if the pool is idle at once. Both openers are still
    // open here, so their waits must be on other threads.
    QVERIFY(pool.waitForDone(0));
    QCOMPARE(pool.activeThreadCount(), 0);
    // Creating the file ends both scripts, so the dropped call finishes as well and could show
    // itself.
    QFile(go).open(QIODevice::WriteOnly);
    QVERIFY(replies.wait(20000));
    QCOMPARE(replies.size(), 1);
    // The call's id, success, and the JSON text false: the script put no driver at the path that
    // is looked at afterwards.
    QCOMPARE(replies[0], (QVariantList{QString("2"), true, QString("false")}));
    QTest::qWait(100);  // the first one's answer, had it not been dropped
    QCOMPARE(replies.size(), 1);
  }

  // The log's folder, shown by the platform's opener (here a script that notes its arguments and
  // ends as it is told): its path; a failed opener says so.
  void the_log_folder_is_opened_by_the_opener() {
    Table t;
    // Neither data nor logs exists yet, so both levels have to be made by the command.
    const QString opener = t.dir.path() + "/open", noted = t.dir.path() + "/noted", logs = t.dir.path() + "/data/logs";
    QFile script(opener);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Appends its arguments as one line and exits with OPEN_EXIT, or 0 when unset. The child
    // inherits the test's environment, so the exit code can change without rewriting the script.
    script.write(QString("#!/bin/sh\necho \"$@\" >> '%1'\nexit \"${OPEN_EXIT:-0}\"\n").arg(noted).toUtf8());
    script.close();
    ::chmod(opener.toUtf8().constData(), 0755);
    // The opener is copied into the bodies when they are added, so another one needs a freshly
    // filled table.
    auto with_opener = [&](const QString& program) {
      t.table = CommandTable();
      add_commands(t.table, t.state,
                   Framework{.logs = LogCommands{.sources = {.log_dir = logs.toStdString()}, .opener = program.toStdString()}});
    };
    with_opener(opener);
    // The folder is made when it is missing (no log could be opened yet).
    QCOMPARE(t.call("open_log_folder"), std::make_pair(true, QString::fromStdString(base::json::Value(logs.toStdString()).dump())));
    QVERIFY(QFileInfo(logs).isDir());
    QFile f(noted);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Exactly one line with the folder alone. It can be read without waiting because the command
    // answers after the opener has ended.
    QCOMPARE(QString::fromUtf8(f.readAll()), logs + "\n");
    qputenv("OPEN_EXIT", "3");
    // The opener started but ended with 3, so there is no system reason to append, unlike the
    // opener below that cannot start.
    QCOMPARE(t.call("open_log_folder"), std::make_pair(false, QString("无法打开日志文件夹")));
    // The variable belongs to the whole process and would otherwise reach openers started later.
    qunsetenv("OPEN_EXIT");
    with_opener("/nonexistent/open");
    QCOMPARE(t.call("open_log_folder"),
             std::make_pair(false, QString("无法打开日志文件夹: /nonexistent/open: No such file or directory")));
  }

  // The diagnostics file goes where the operator chose (null when they cancelled), with none of
  // the server's token in it; a place it cannot go is the error.
  void the_diagnostics_file_is_saved_where_chosen() {
    Table t;
    const QString logs = t.dir.path() + "/logs";
    QDir().mkpath(logs);
    {
      QFile log(logs + "/quillon.log");
      QVERIFY(log.open(QIODevice::WriteOnly));
      // Holds the same token as the connection set below, as a server's own output might, so the
      // file has something to hide.
      log.write("[app] version 1.0.24\n[sidecar] token abcdef0123456789 seen\n");
    }
    // A server whose port answers nothing: its settings cannot be read, its token is still known.
    t.state.connection = Connection{1, "abcdef0123456789"};
    // Captured by reference in choose_path: what it holds at the time of a call is what the
    // operator "chose". Empty at first, which is a cancel.
    std::optional<std::string> chosen;
    std::vector<std::string> suggested;
    t.table = CommandTable();
    add_commands(t.table, t.state,
                 Framework{.logs = LogCommands{.sources = {.log_dir = logs.toStdString()},
                                               .choose_path = [&](const std::string& name) {
                                                 suggested.push_back(name);
                                                 return chosen;
                                               }}});
    QCOMPARE(t.call("save_diagnostics"), std::make_pair(true, QString("null")));
    // The operator was asked once, with a suggested name, even though nothing was saved.
    QCOMPARE(suggested.size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(suggested[0]).startsWith("quillon-diagnostics-"), suggested[0].c_str());
    // A name outside ASCII must survive the way from the dialog to the file system and back into
    // the answer.
    const QString path = t.dir.path() + "/诊断.txt";
    chosen = path.toStdString();
    QCOMPARE(t.call("save_diagnostics"), std::make_pair(true, QString::fromStdString(base::json::Value(*chosen).dump())));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // The token is replaced where it stood and the words around it stay, so the log line is still
    // of use.
    QVERIFY2(text.contains("本地服务: 已连接 (端口 1)") && text.contains("[sidecar] token [已隐藏] seen"), qPrintable(text));
    // Looks through the whole text, since the token is also part of the connection the file
    // describes.
    QVERIFY2(!text.contains("abcdef0123456789"), qPrintable(text));
    // The parent folders do not exist and saving does not make them, so the write has to fail.
    chosen = (t.dir.path() + "/no/such/folder/d.txt").toStdString();
    auto [ok, error] = t.call("save_diagnostics");
    QVERIFY(!ok);
    QVERIFY2(error.startsWith("无法保存诊断文件: "), qPrintable(error));
    // Without a way to ask, nothing is saved.
    Table bare;
    // The default LogCommands has no choose_path, which is a different answer from a cancelled
    // dialog's null.
    QCOMPARE(bare.call("save_diagnostics"), std::make_pair(false, QString("无法保存诊断文件: 没有保存对话框")));
  }

  void connection_and_stop() {
    Table t;
    // Before the server is up there is no connection, and the page gets an error rather than an
    // empty object.
    QCOMPARE(t.call("get_connection"), std::make_pair(false, QString("sidecar 尚未就绪")));
    t.state.connection = Connection{4321, "tok"};
    // Keys a command does not use are ignored.
    QCOMPARE(t.call("get_connection", R"({"whatever":1})"), std::make_pair(true, QString(R"({"port":4321,"token":"tok"})")));
    QCOMPARE(t.call("stop_sidecar"), std::make_pair(true, QString("null")));
    QVERIFY(t.state.stopping);
    // Stopping takes the connection away again: the page gets the same error as before the start.
    QCOMPARE(t.call("get_connection"), std::make_pair(false, QString("sidecar 尚未就绪")));
    // Stopping twice is allowed and answers the same.
    QCOMPARE(t.call("stop_sidecar"), std::make_pair(true, QString("null")));
  }

  void framework_operations() {
    Table t;
    // The answer is JSON text, so the quotes are part of it. A new program version has to be
    // entered here too.
    QCOMPARE(t.call("app_version"), std::make_pair(true, QString("\"1.0.24\"")));
    QCOMPARE(t.call("notification_permission"), std::make_pair(true, QString("\"granted\"")));
    QCOMPARE(t.call("notification_send", R"({"title":"标题","body":"正文"})"), std::make_pair(true, QString("null")));
    QCOMPARE(t.notes.size(), std::size_t(1));
    QCOMPARE(t.notes[0].first, std::string("标题"));
    QCOMPARE(t.call("app_relaunch"), std::make_pair(true, QString("null")));
    // The callback is merely counted; the test's process goes on.
    QCOMPARE(t.relaunches, 1);
  }

  void sync_and_async() {
    Table t;
    // One object serves all the commands asked for here, since unused keys are ignored. It has to
    // hold every argument they declare: prepare would otherwise return an error, and there would
    // be no command to read. A command that needs another argument, such as buyin_goto's path,
    // means adding it here.
    auto runs = [&](const char* n) { return t.table.prepare(n, R"({"port":1,"token":"t","x":1,"y":1,"w":1,"h":1})")->command->runs; };
    for (const char* n : {"open_buyin", "buyin_embed", "buyin_relogin"}) QCOMPARE(runs(n), Runs::Async);
    QCOMPARE(runs("install_virtual_cable"), Runs::Waiter);
    QCOMPARE(runs("save_diagnostics"), Runs::Waiter);
    QCOMPARE(runs("open_log_folder"), Runs::Async);
    // These run on the event loop's thread, so turning one into a blocking body would freeze the
    // window; moving it off that thread has to show up here.
    for (const char* n : {"get_connection", "stop_sidecar", "buyin_embed_hide", "open_anchor", "close_anchor",
                          "virtual_cable_installed"}) {
      QCOMPARE(runs(n), Runs::Sync);
    }
  }
};

// Runs with an event loop but without a GUI application, which is enough for the bridge's signals
// and needs no display.
QTEST_GUILESS_MAIN(CommandsTest)
#include "commands_test.moc"
