#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "app/engine_processes.h"
#include "app/remote_debug.h"
#include "app/single_instance.h"
#include "app/test_knobs.h"
#include "consoles/console_profile.h"
#include "consoles/consoles.h"
#include "consoles/poller.h"
#include "core/app_config.h"
#include "core/app_state.h"
#include "core/child_process.h"
#include "core/diagnostics.h"
#include "core/executable.h"
#include "core/language.h"
#include "core/log.h"
#include "core/run_marker.h"
#include "core/server_client.h"
#include "core/version.h"
#include "core/web_profile.h"
#include "platform/installer.h"
#include "platform/keepawake.h"
#include "platform/notifier.h"
#include "server/auto_resume.h"
#include "server/supervisor.h"
#include "update/update_install.h"
#include "update/updater.h"
#include "window/bridge.h"
#include "window/close_guard.h"
#include "window/commands.h"
#include "window/compositing.h"
#include "window/main_window.h"
#include "window/page.h"
#include "window/save_dialog.h"
#include "window/scheme.h"
#include "window/ui_profile.h"
#include "window/web_ui.h"

namespace quillon {

namespace {

int g_signal_pipe[2] = {-1, -1};
// This copy's marker, for the signal handler: a quit by signal is a quit the operator (or the
// system) meant, so the marker goes at the first signal, and a second one, which ends the program
// at once, or a kill after it leaves none behind for the next start to resume from.
std::atomic<const char*> g_marker_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read in a signal handler");
// Set by the first signal: from then on the marker is not touched (written again) any more.
std::atomic<bool> g_quit_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

// The longest the program waits at quit for the commands still running on its task pool.
constexpr std::chrono::milliseconds kQuitWait{5000};
// A quit nobody answers leaves within this time of its start: what is still being waited for
// then (a command, the last posts to the server) is left behind.
constexpr std::chrono::milliseconds kUnattendedQuit{12000};
// The longest a quit waits for the automatic resume's request under way before it reads what is
// live and stops it (with the close guard's read, 3 s, and stop, 4 s, within the budget above).
constexpr std::chrono::milliseconds kQuitWaitsForResume{4000};

// SIGTERM and SIGINT (a service manager, a shutdown, Ctrl-C) are a quit nobody answers: the first
// one removes the marker and is handed to the event loop (on_signal); from then on both take their
// default action again, so a second one ends the program at once.
void quit_on_signals(QObject* parent, std::function<void()> on_signal) {
  if (!make_pipe(g_signal_pipe)) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_signal = std::move(on_signal)] {
    char c;
    [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &c, 1);
    on_signal();
  });
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    // Only calls that are safe in a signal handler.
    const int saved = errno;
    if (const char* marker = g_marker_path.load()) ::unlink(marker);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    if (g_quit_signalled.exchange(true)) {
      // A second one that came while the first was being handled, on another thread (the mask
      // below holds signals back on the handling thread only): it ends the program all the same,
      // once this handler returns.
      ::raise(sig);
    } else {
      const char c = 's';
      [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
    }
    errno = saved;
  };
  // Neither interrupts the handler on its thread: one that comes meanwhile waits and then takes
  // the default.
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void raise_window(QWidget* w) {
  w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->show();
  w->raise();
  w->activateWindow();
}

// A start that cannot go on: the reason in the log and in a plain dialog, and a failed exit.
int cannot_start(const std::string& text) {
  log_line("[app] " + text);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(config::kWindowTitle), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.exec();
  return 1;
}

Updater::Options update_options(const TestKnobs& knobs, std::function<void(const std::string&)> progress,
                                std::function<base::Result<bool>()> room_live, std::function<void()> stop_server,
                                std::function<void()> resume_server,
                                std::function<base::Error(const std::string&)> relaunch) {
  return Updater::Options{
      .feed = knobs.update_feed.value_or(config::kUpdateEndpoint),
      .pubkey = knobs.update_pubkey.value_or(config::kUpdatePubkey),
      .current_version = program_version(),
      .program_dir = QCoreApplication::applicationDirPath().toStdString(),
      .allow_loopback_http = knobs.loopback_http,
      .progress = std::move(progress),
      .room_live = std::move(room_live),
      .stop_server = std::move(stop_server),
      .resume_server = std::move(resume_server),
      .relaunch = std::move(relaunch),
  };
}

// The Douyin consoles. A test build's knobs may replace their origins, so tests can show fixture
// pages on 127.0.0.1 in the real program (the server, started with the same environment, then
// matches the fixture dashboard's host).
ConsoleOrigins console_origins(const TestKnobs& knobs) {
  ConsoleOrigins o = ConsoleOrigins::built_in();
  o.buyin = knobs.buyin_origin.value_or(o.buyin);
  o.anchor = knobs.anchor_origin.value_or(o.anchor);
  return o;
}

// Before the application object: the app's scheme, how the window is drawn (GL contexts shared
// between views, or no GL at all), and the command line without the engine's debugging switches;
// the arguments' new count.
int before_application(int argc, char** argv) {
  register_app_scheme();
  // Where drawing is known to be in software no GL is loaded at all, and none is shared.
  if (!settle_drawing_before_start()) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine reads its switches from the command line too: none opens remote debugging.
  return drop_remote_debugging_args(argc, argv);
}

// The application's names, icon and language; the language's note for the log.
std::string name_application(QApplication& app) {
  QApplication::setApplicationName(QString::fromUtf8(config::kPackageName));
  // No display name: the platform would add it to the window's title.
  QApplication::setApplicationVersion(QString::fromUtf8(program_version()));
  QApplication::setDesktopFileName(QString::fromUtf8(config::kIdentifier));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quillon/icon-32.png")));
  return use_chinese(app);
}

// The app's data folder (made when missing) and the log file in it, which starts with the
// version and the notes of the locale and the language; the folder.
QString open_data_folder(const std::string& locale_note, const std::string& language_note) {
  const QString data_dir =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + QString::fromUtf8(config::kIdentifier);
  QDir().mkpath(data_dir);
  open_log_file({.dir = (data_dir + "/logs").toStdString()});
  logf("[app] version {} in {}", program_version(), QCoreApplication::applicationDirPath().toStdString());
  for (const std::string& note : {locale_note, language_note}) {
    if (!note.empty()) log_line(note);
  }
  return data_dir;
}

// The lock of the one running copy as acquire left it: nothing when this copy holds it, else the
// exit status of a start that goes no further.
std::optional<int> refused_start(const SingleInstance::Acquisition& acquired) {
  switch (acquired.outcome) {
    case SingleInstance::Outcome::Acquired:
      break;
    case SingleInstance::Outcome::Raised:
      log_line("[app] another copy is running; it was asked to show its window");
      return 0;
    case SingleInstance::Outcome::NoAnswer:
      return cannot_start("程序已在运行,但没有回应(可能正在退出)。请稍后再打开。");
    case SingleInstance::Outcome::Unusable:
      return cannot_start("无法使用数据文件夹 " + acquired.reason);
  }
  return std::nullopt;
}

// The embedded web UI made available; false, and a log line, when it is missing.
bool open_web_ui() {
  if (!register_web_ui() || !QFileInfo(QStringLiteral(":/web/index.html")).isFile()) {
    log_line("[app] the generated application context failed during creation: the embedded web UI is missing");
    return false;
  }
  return true;
}

// A system notification of the program's own, its title in the log (the body may quote anything).
void notify(const std::string& title, const std::string& body) {
  log_line("[notify] " + title);
  send_notification(config::kProductName, title, body);
}

// What lives from before the window until the end of the run: the shared state, the task pool of
// the asynchronous commands, the updater, the command table, the new copy asked for at quit and the
// marker that says this copy runs.
struct Program {
  Program(SingleInstance& instance, const TestKnobs& knobs, const std::string& marker_path);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The end of the run, in order: the marker removed, a new copy started when one was asked for
  // (after the lock is let go), the log closed.
  void leave();
  // What is left of wait when the program quits unattended (by then it must be gone soon).
  std::chrono::milliseconds quit_budget(std::chrono::milliseconds wait) const;

  SingleInstance& instance;
  // How long before this start the copy before it was last seen running, when it ended without
  // quitting (its marker was still there; below zero when that cannot be known); none when it quit
  // in order.
  const std::optional<std::chrono::milliseconds> killed_ago;
  RunMarker marker;
  AppState state;
  QThreadPool pool;  // the asynchronous commands
  // Set on the event loop's thread when the program quits to start a new copy: this program
  // again, or after an update the new version.
  std::optional<QString> relaunch_program;
  // Set when a quit nobody answers begins: the time by which the program leaves.
  std::optional<std::chrono::steady_clock::time_point> leave_by;
  // Set once the window and the supervisor exist, before the event loop (and so before any
  // command) runs.
  Bridge* bridge_for_updates = nullptr;
  Supervisor* supervisor_for_updates = nullptr;
  Updater updater;
  CommandTable table;
};

Program::Program(SingleInstance& instance, const TestKnobs& knobs, const std::string& marker_path)
    : instance(instance),
      killed_ago(run_marker_age(marker_path, std::chrono::system_clock::now())),
      marker(marker_path),
      updater(update_options(
          knobs,
          [this](const std::string& payload) {
            Bridge* bridge = bridge_for_updates;
            const QString text = QString::fromStdString(payload);
            QMetaObject::invokeMethod(
                bridge, [bridge, text] { bridge->send_event("updater-progress", text); }, Qt::QueuedConnection);
          },
          // Right before the switch: a room on air is never ended by it (the page asks first).
          [this]() -> base::Result<bool> {
            const auto conn = current_conn(state);
            if (!conn) return false;  // no server is up: nothing is on air
            auto now = read_live_now(*conn, std::chrono::seconds(3));
            if (!now) return now.error();
            return now->on_air();
          },
          [this] {
            stop_sidecar(state);
            supervisor_for_updates->wait_ended(std::chrono::seconds(10));
          },
          [this] {
            log_line("[updater] the install failed: the server starts again");
            state.stopping = false;
            supervisor_for_updates->resume();
          },
          // After the switch the new version starts by itself, whatever page is loaded by then.
          [this](const std::string& program) -> base::Error {
            const QFileInfo exe(QString::fromStdString(program));
            if (!exe.isFile() || !exe.isExecutable()) {
              return base::errorf("{} is not a program that can be started", program);
            }
            const QString path = QString::fromStdString(program);
            QMetaObject::invokeMethod(
                qApp,
                [this, path] {
                  log_line("[app] relaunching into the new version");
                  relaunch_program = path;
                  QCoreApplication::quit();
                },
                Qt::QueuedConnection);
            return base::Error();
          })) {}

std::chrono::milliseconds Program::quit_budget(std::chrono::milliseconds wait) const {
  if (!leave_by) return wait;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*leave_by - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), wait);
}

void Program::leave() {
  // Every end that comes here is in order (the operator's quit, a quit nobody answered, a
  // relaunch): the next start resumes nothing.
  marker.remove();
  g_marker_path = nullptr;  // a new copy started below writes its own at the same place
  if (relaunch_program) {
    instance.release();
    logf("[app] starting the new copy: {}", relaunch_program->toStdString());
    // Not collected: this process ends right after.
    if (auto started = spawn_program(relaunch_program->toStdString(), {}, Streams::Shared); !started) {
      logf("[app] the new copy could not be started: {}", started.error().text());
    }
  }
  close_log_file();
}

// Window main, the console views and the services beside them, made by the steps below in their
// order and gone in the reverse one: the console views, the window, its page and view go before
// the profiles.
struct Session {
  explicit Session(Program& program) : program(program) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The web profiles, window main's page with its bridge, the close guard and the window.
  void open_window(const QString& data_dir, const DrawingChoice& drawing);
  // The Douyin console views; the embedded one sits over the page, in the window's central widget.
  void open_consoles(const TestKnobs& knobs);
  // The commands the page may call (a test build's knobs may answer the save dialog).
  void add_page_commands(const QString& data_dir, const TestKnobs& knobs);
  // The page loaded and the window shown, raised when another copy is started.
  void show_window();
  // The server supervisor, the console poller, keep-awake and the tidying of older versions.
  void start_services(QApplication& app);
  // A quit nobody answers (why: what asked for it): no question; the live room is stopped
  // through the API, and the program leaves within its budget. Once only.
  void leave_unattended(std::string_view why);
  // After the event loop: the services stopped and the commands still running waited for.
  void shut_down(int rc);

  Program& program;
  std::unique_ptr<QWebEngineProfile> ui_profile;
  std::optional<ConsoleProfile> console_profile;
  MainPage* page = nullptr;
  Bridge* bridge = nullptr;
  QWidget* dialog_parent = nullptr;
  std::optional<CloseGuard> guard;
  std::optional<MainWindow> window;
  std::optional<Consoles> consoles;
  std::optional<AutoResume> auto_resume;
  std::optional<Supervisor> supervisor;
  std::optional<Poller> poller;
  std::optional<KeepAwake> keep_awake;
};

void Session::open_window(const QString& data_dir, const DrawingChoice& drawing) {
  const QString web_dir = web_profiles_dir(data_dir);
  ui_profile = make_ui_profile(web_dir);
  console_profile.emplace(web_dir);
  page = new MainPage(ui_profile.get(), [](const QUrl& url) { QDesktopServices::openUrl(url); });
  bridge = new Bridge(
      program.table, [page = page] { return is_app_url(page->url()); }, &program.pool, page);
  program.bridge_for_updates = bridge;
  install_bridge(page, bridge, app_origins());
  tell_page_compositing(page, drawing.compositing, config::kTestKnobs);

  guard.emplace(program.state, [this](LiveQuestionKind kind) { return ask_stop_live_room(dialog_parent, kind); });
  window.emplace(page, &*guard, [] { QCoreApplication::quit(); });
  dialog_parent = &*window;
}

void Session::open_consoles(const TestKnobs& knobs) {
  consoles.emplace(program.state, *console_profile, window->centralWidget(),
                   ConsoleOptions{.origins = console_origins(knobs),
                                  .loaded_event = [bridge = bridge] { bridge->send_event("buyin-loaded", "null"); }});
}

// The log's commands: the log's folder in the data folder, the server's settings in its own, the
// platform's opener, and the save dialog over window main (a test build's knob answers it).
LogCommands log_commands(const QString& data_dir, const TestKnobs& knobs, QWidget* window) {
  LogCommands logs{
      .sources = {.log_dir = (data_dir + "/logs").toStdString(), .server_dir = server_settings_dir()},
      .opener = resolve_beside_executable(config::kPackageOpener),
  };
  if (knobs.save_path) {
    logs.choose_path = [path = *knobs.save_path](const std::string&) -> std::optional<std::string> {
      log_line("[app] test knob: the save dialog answered " + path);
      return path;
    };
  } else {
    logs.choose_path = [window](const std::string& suggested) {
      return ask_save_path(window, QStringLiteral("保存诊断文件"), QString::fromStdString(suggested),
                           QStringLiteral("文本文件 (*.txt)"));
    };
  }
  return logs;
}

void Session::add_page_commands(const QString& data_dir, const TestKnobs& knobs) {
  Program& p = program;
  add_commands(p.table, p.state,
               Framework{
                   .updater = &p.updater,
                   .relaunch =
                       [&p] {
                         // After an update the new version, through the switched link.
                         const auto installed = p.updater.installed_program();
                         p.relaunch_program =
                             installed ? QString::fromStdString(*installed) : QCoreApplication::applicationFilePath();
                         QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                       },
                   .notification_permission = notification_permission,
                   .notify = notify,
                   .consoles = &*consoles,
                   .installer = InstallerOptions::built_in(),
                   .logs = log_commands(data_dir, knobs, &*window),
               });
}

void Session::show_window() {
  MainWindow* shown = &*window;
  QObject::connect(&program.instance, &SingleInstance::raise_requested, shown, [shown] {
    log_line("[app] another copy was started; showing the window");
    raise_window(shown);
  });
  page->load(app_start_url());
  window->show();
}

void Session::start_services(QApplication& app) {
  // This copy runs: its marker is written now and touched every half minute, so that the next
  // start knows whether it ended without quitting, and when.
  if (auto err = program.marker.write()) logf("[app] the marker of the running copy cannot be written: {}", err.text());
  g_marker_path = program.marker.path().c_str();
  auto* touch = new QTimer(&*window);  // gone with the window, before the marker
  QObject::connect(touch, &QTimer::timeout, [marker = &program.marker, failed = false]() mutable {
    if (g_quit_signalled) return;  // the signal's quit removed it
    auto err = marker->touch();
    if (err && !failed) logf("[app] the marker of the running copy cannot be touched: {}", err.text());
    failed = static_cast<bool>(err);
  });
  touch->start(kRunMarkerRefresh);
  // A broadcast that ended unexpectedly (its server died, or this program was killed) is asked to
  // resume once a server is up again.
  auto_resume.emplace(AutoResume::Options{
      .killed_ago = program.killed_ago,
      .log = [](std::string_view line) { log_line(line); },
      .notify = notify,
  });
  // A quit lets go only once the request under way has its answer: what it brought back is stopped.
  guard->settle = [resume = &*auto_resume](std::function<void(bool)> done) {
    resume->stop(kQuitWaitsForResume, std::move(done));
  };
  // The setup hook: once the window exists, the server supervisor starts.
  supervisor.emplace(
      program.state,
      Supervisor::Options{
          .ready =
              [bridge = bridge](const Connection& c) {
                const QString payload = QString::fromStdString(write_connection(c));
                QMetaObject::invokeMethod(
                    bridge, [bridge, payload] { bridge->send_event("sidecar-ready", payload); }, Qt::QueuedConnection);
              },
          .shook_hands = [resume = &*auto_resume](const Connection& c, ServerStart why) { resume->server_up(c, why); },
          .log = [](std::string_view line) { log_line(line); },
      });
  program.supervisor_for_updates = &*supervisor;
  supervisor->start();
  // The console poller relays what the console views' scripts collect, every 3 s.
  Consoles* views = &*consoles;
  poller.emplace(program.state, Poller::Options{
                                    .on_views =
                                        [views](std::function<void()> job) {
                                          QMetaObject::invokeMethod(views, std::move(job), Qt::QueuedConnection);
                                        },
                                    .evaluate =
                                        [views](std::string_view label, const std::string& script,
                                                std::function<void(std::string)> done) {
                                          return views->evaluate(label, script, std::move(done));
                                        },
                                });
  poller->start();
  // Keep-awake while a room is live.
  keep_awake.emplace(program.state, KeepAwake::Options{});
  keep_awake->start();
  // This copy has started: what an earlier version or a failed install left beside it goes.
  program.pool.start([dir = QCoreApplication::applicationDirPath().toStdString()] {
    if (auto layout = find_layout(dir)) prune_versions(*layout);
  });
  // From the moment the program quits no server starts any more (one that ended with it, say
  // by the same Ctrl-C, is not replaced on the way out).
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [this] {
    // The windows go at once: what follows may take a moment, and a window that no longer
    // answers must not look like the program.
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    auto_resume->stop();  // nor is a broadcast resumed
    supervisor->shutdown(Supervisor::Child::LeaveRunning);
    program.updater.cancel();  // a download under way does not hold up the quit
  });
}

void Session::leave_unattended(std::string_view why) {
  if (guard->leaving()) return;
  logf("[app] quitting on {}: nobody is asked", why);
  program.leave_by = std::chrono::steady_clock::now() + kUnattendedQuit;
  // Meant to quit: whatever ends this run now (a second signal, a kill), the next start resumes
  // nothing.
  program.marker.remove();
  // A server that ends with the program meanwhile (the same Ctrl-C) resumes nothing.
  auto_resume->stop();
  // Nobody may answer a question or a window by now.
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
  // exit, not quit: a quit asks the windows to close, and window main's close asks the operator.
  guard->leave_unattended([] { QCoreApplication::exit(0); });
}

void Session::shut_down(int rc) {
  // The server is left running: it ends by itself once this process is gone.
  supervisor->shutdown(Supervisor::Child::LeaveRunning);
  poller->stop();
  // Console commands still waiting for the event loop give up; then the workers are done.
  consoles->close_calls();
  // Every command on the pool ends on its own within moments (a cancelled download, a console
  // call given up); one that does not is not waited for: the program leaves without the rest
  // of its tidying (the server and the tools end by their own watches).
  const std::chrono::milliseconds wait = program.quit_budget(kQuitWait);
  if (!program.pool.waitForDone(static_cast<int>(wait.count()))) {
    logf("[app] a command still running after {} ms at quit is not waited for", wait.count());
    program.leave();
    std::_Exit(rc);
  }
  keep_awake->stop();  // its tool goes with it, below
  wait_for_posts(program.quit_budget(std::chrono::seconds(2)));
}

}  // namespace

int run(int argc, char** argv) {
  const std::string locale_note = ensure_utf8_locale();
  argc = before_application(argc, argv);
  QApplication app(argc, argv);
  const std::string language_note = name_application(app);
  const QString data_dir = open_data_folder(locale_note, language_note);

  auto acquired = SingleInstance::acquire(data_dir);
  if (const std::optional<int> refused = refused_start(acquired)) return *refused;
  std::unique_ptr<SingleInstance> instance = std::move(acquired.instance);
  const TestKnobs knobs = read_test_knobs(config::kTestKnobs);
  settle_remote_debugging(config::kTestKnobs);
  settle_engine_processes();
  settle_renderer_priority();
  if (!open_web_ui()) return 101;
  // Before the first view: without a GPU the window is drawn by Qt Quick's software backend.
  const DrawingChoice drawing = settle_drawing();
  // Until the window exists (the event loop has not run yet, so this is not called before).
  std::function<void()> on_signal = [] { QCoreApplication::exit(0); };
  quit_on_signals(&app, [&on_signal] { on_signal(); });

  Program program(*instance, knobs, (data_dir + "/" + QString::fromUtf8(kRunMarkerName)).toStdString());
  int rc = 0;
  {
    Session session(program);
    session.open_window(data_dir, drawing);
    session.open_consoles(knobs);
    session.add_page_commands(data_dir, knobs);
    session.show_window();
    session.start_services(app);
    on_signal = [&session] { session.leave_unattended("a signal"); };
    rc = app.exec();
    on_signal = [] {};
    session.shut_down(rc);
  }  // the console views, the window, its page and view go before the profiles

  program.leave();
  return rc;
}

}  // namespace quillon
