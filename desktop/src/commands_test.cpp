/*
 * Runs the command table the way a page call would, without a window or web engine: each test
 * builds a fresh Table, whose call goes through prepare and then the body and folds either failure
 * into one error text. Expected answers are compared as exact text, so a reworded message fails
 * here. The tests cover the set of names, refusals, the connection's life, the framework functions
 * and where commands run.
 */
#include <QTest>

#include "commands.h"
#include "supervisor.h"

using namespace quillon;

namespace {

// A command table wired to recorders: relaunches counts the calls and notes keeps each title and
// body. The lambdas capture this, so a Table must stay where it was built; a copy would record
// into the original.
struct Table {
  AppState state;
  CommandTable table;
  int relaunches = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  Table() {
    add_commands(table, state,
                 Framework{.relaunch = [this] { ++relaunches; },
                           .notification_permission = [] { return std::string("granted"); },
                           .notify = [this](const std::string& t, const std::string& b) { notes.emplace_back(t, b); }});
  }
  // The answer as the page gets it: ok and the JSON text, or not ok and the error text.
  std::pair<bool, QString> call(const std::string& name, const std::string& args = "{}") {
    // A refusal by prepare and an error from the body come back alike, as false with the text.
    auto c = table.prepare(name, args);
    if (!c) return {false, QString::fromStdString(c.error().text())};
    // The body runs right here on the test's thread, whatever its Runs says.
    auto a = c->command->body(c->args);
    if (!a) return {false, QString::fromStdString(a.error().text())};
    return {true, QString::fromStdString(base::json::marshal(*a))};
  }
};

}  // namespace

class CommandsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_command_of_the_table_is_there() {
    Table t;
    const auto names = t.table.names();
    for (const char* n : {"get_connection", "stop_sidecar", "open_buyin", "buyin_embed", "buyin_embed_hide", "buyin_goto",
                          "buyin_relogin", "open_anchor", "close_anchor", "install_virtual_cable",
                          "virtual_cable_installed", "app_version", "app_relaunch", "notification_permission",
                          "notification_request_permission", "notification_send", "updater_check",
                          "updater_download_and_install"}) {
      QVERIFY2(std::find(names.begin(), names.end(), n) != names.end(), n);
    }
    // The loop finds a missing name and the count an extra one, so a new command has to be added
    // to the list and to this number.
    QCOMPARE(names.size(), std::size_t(18));
  }

  void refusals_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown name") << "get_conection" << "{}" << R"(unknown command "get_conection")";
    QTest::newRow("names are case-sensitive") << "Get_Connection" << "{}" << R"(unknown command "Get_Connection")";
    QTest::newRow("a framework name of another kind") << "plugin:process|exit" << "{}"
                                                      << R"(unknown command "plugin:process|exit")";
    QTest::newRow("missing token") << "open_buyin" << R"({"port":80})"
                                   << R"(command "open_buyin": missing argument "token")";
    QTest::newRow("port 70000") << "open_buyin" << R"({"port":70000,"token":"t"})"
                                << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    // A negative number takes the signed branch of the port check, where 70000 takes the unsigned
    // one.
    QTest::newRow("port -1") << "open_buyin" << R"({"port":-1,"token":"t"})"
                             << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    // A fraction is neither kind of integer, so it is refused rather than rounded.
    QTest::newRow("port 1.5") << "open_buyin" << R"({"port":1.5,"token":"t"})"
                              << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    QTest::newRow("port as string") << "open_buyin" << R"({"port":"80","token":"t"})"
                                    << R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)";
    QTest::newRow("token a number") << "open_buyin" << R"({"port":80,"token":1})"
                                    << R"(command "open_buyin": argument "token" must be a string)";
    // Valid JSON but no object, and in the next row no JSON at all: both read as having no
    // arguments, so the first declared one is missing.
    QTest::newRow("no argument object") << "buyin_goto" << "null" << R"(command "buyin_goto": missing argument "path")";
    QTest::newRow("arguments not json") << "buyin_goto" << "{" << R"(command "buyin_goto": missing argument "path")";
    QTest::newRow("rectangle with a string") << "buyin_embed" << R"({"x":1,"y":"2","w":3,"h":4})"
                                             << R"(command "buyin_embed": argument "y" must be a number)";
    // Port and token pass the check here, so the error comes from the stub's body, not from
    // prepare.
    QTest::newRow("not built yet, arguments fine") << "open_buyin" << R"({"port":80,"token":"t"})"
                                                   << R"(command "open_buyin" is not available yet)";
    // A Number has no range and may be a fraction, so even a width of 0.4 gets as far as the
    // stub's body.
    QTest::newRow("fractional rectangle accepted") << "buyin_embed" << R"({"x":10.25,"y":20.5,"w":0.4,"h":200})"
                                                   << R"(command "buyin_embed" is not available yet)";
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

  // Takes one AppState from no connection to connected to stopped, so the order of the calls
  // matters.
  void connection_and_stop() {
    Table t;
    QCOMPARE(t.call("get_connection"), std::make_pair(false, QString("sidecar 尚未就绪")));
    t.state.connection = Connection{4321, "tok"};
    // Keys a command does not use are ignored.
    QCOMPARE(t.call("get_connection", R"({"whatever":1})"), std::make_pair(true, QString(R"({"port":4321,"token":"tok"})")));
    // Stopping also drops the connection, as the next get_connection shows; a second stop answers
    // the same null.
    QCOMPARE(t.call("stop_sidecar"), std::make_pair(true, QString("null")));
    QVERIFY(t.state.stopping);
    QCOMPARE(t.call("get_connection"), std::make_pair(false, QString("sidecar 尚未就绪")));
    QCOMPARE(t.call("stop_sidecar"), std::make_pair(true, QString("null")));
  }

  void framework_operations() {
    Table t;
    // The version is written out, quotes included because answers are JSON text, so it has to
    // change along with the program's.
    QCOMPARE(t.call("app_version"), std::make_pair(true, QString("\"1.0.24\"")));
    QCOMPARE(t.call("notification_permission"), std::make_pair(true, QString("\"granted\"")));
    QCOMPARE(t.call("notification_send", R"({"title":"标题","body":"正文"})"), std::make_pair(true, QString("null")));
    QCOMPARE(t.notes.size(), std::size_t(1));
    QCOMPARE(t.notes[0].first, std::string("标题"));
    QCOMPARE(t.call("app_relaunch"), std::make_pair(true, QString("null")));
    QCOMPARE(t.relaunches, 1);
  }

  void sync_and_async() {
    Table t;
    // One object serves all the names below because prepare ignores keys a command doesn't
    // declare. The result is used unchecked, so a name added to the lists needs its arguments in
    // here too.
    auto runs = [&](const char* n) { return t.table.prepare(n, R"({"port":1,"token":"t","x":1,"y":1,"w":1,"h":1})")->command->runs; };
    for (const char* n : {"open_buyin", "buyin_embed", "buyin_relogin", "install_virtual_cable"}) QCOMPARE(runs(n), Runs::Async);
    for (const char* n : {"get_connection", "stop_sidecar", "buyin_embed_hide", "open_anchor", "close_anchor",
                          "virtual_cable_installed"}) {
      QCOMPARE(runs(n), Runs::Sync);
    }
  }
};

QTEST_GUILESS_MAIN(CommandsTest)
#include "commands_test.moc"
