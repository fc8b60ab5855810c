#include "app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "app_config.h"
#include "app_state.h"
#include "bridge.h"
#include "close_guard.h"
#include "commands.h"
#include "compositing.h"
#include "consoles.h"
#include "installer.h"
#include "keepawake.h"
#include "log.h"
#include "main_window.h"
#include "notifier.h"
#include "page.h"
#include "poller.h"
#include "profiles.h"
#include "remote_debug.h"
#include "scheme.h"
#include "single_instance.h"
#include "supervisor.h"
#include "update_install.h"
#include "updater.h"
#include "version.h"
#include "web_ui.h"

namespace quillon {

namespace {

int g_signal_pipe[2] = {-1, -1};

// SIGTERM and SIGINT end the event loop like a quit, so the program leaves in order.
void quit_on_signals(QObject* parent) {
  if (::pipe(g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char c;
    [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &c, 1);
    log_line("[app] quitting on a signal");
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
  };
  sigemptyset(&sa.sa_mask);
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

Updater::Options update_options(std::function<void(const std::string&)> progress, std::function<void()> stop_server,
                                std::function<void()> resume_server) {
  Updater::Options o{
      .feed = config::kUpdateEndpoint,
      .pubkey = config::kUpdatePubkey,
      .current_version = program_version(),
      .program_dir = QCoreApplication::applicationDirPath().toStdString(),
      .allow_loopback_http = config::kUpdateTesting,
      .progress = std::move(progress),
      .stop_server = std::move(stop_server),
      .resume_server = std::move(resume_server),
  };
  if constexpr (config::kUpdateTesting) {
    if (!qEnvironmentVariableIsEmpty("QUILLON_UPDATE_FEED")) o.feed = qEnvironmentVariable("QUILLON_UPDATE_FEED").toStdString();
    if (!qEnvironmentVariableIsEmpty("QUILLON_UPDATE_PUBKEY")) {
      o.pubkey = qEnvironmentVariable("QUILLON_UPDATE_PUBKEY").toStdString();
    }
  }
  return o;
}

// The Douyin consoles. Outside a Release build QUILLON_BUYIN_ORIGIN and QUILLON_ANCHOR_ORIGIN
// replace the consoles' origins, so tests can show fixture pages on 127.0.0.1 in the real program
// (the server, started with the same environment, then matches the fixture dashboard's host).
ConsoleOrigins console_origins() {
  ConsoleOrigins o = ConsoleOrigins::built_in();
  if constexpr (config::kUpdateTesting) {
    if (!qEnvironmentVariableIsEmpty("QUILLON_BUYIN_ORIGIN")) o.buyin = qEnvironmentVariable("QUILLON_BUYIN_ORIGIN").toStdString();
    if (!qEnvironmentVariableIsEmpty("QUILLON_ANCHOR_ORIGIN")) {
      o.anchor = qEnvironmentVariable("QUILLON_ANCHOR_ORIGIN").toStdString();
    }
  }
  return o;
}

}  // namespace

QStringList app_origins() {
  QStringList origins{QStringLiteral("%1://%2").arg(kAppScheme, kAppHost)};
  if constexpr (config::kDevelopment) {
    origins << QUrl(QString::fromUtf8(config::kDevUrl)).adjusted(QUrl::RemovePath).toString(QUrl::StripTrailingSlash);
  }
  return origins;
}

int run(int argc, char** argv) {
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine reads its switches from the command line too: none opens remote debugging.
  argc = drop_remote_debugging_args(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(config::kPackageName));
  // No display name: the platform would add it to the window's title.
  QApplication::setApplicationVersion(QString::fromUtf8(program_version()));
  QApplication::setDesktopFileName(QString::fromUtf8(config::kIdentifier));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quillon/icon-32.png")));

  const QString data_dir =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + QString::fromUtf8(config::kIdentifier);
  QDir().mkpath(data_dir);
  open_log_file({.dir = (data_dir + "/logs").toStdString()});
  logf("[app] version {} in {}", program_version(), QCoreApplication::applicationDirPath().toStdString());

  auto instance = SingleInstance::acquire(data_dir);
  if (!instance) {
    log_line("[app] another copy is running; it was asked to show its window");
    return 0;
  }
  settle_remote_debugging(config::kUpdateTesting);
  if (!register_web_ui() || !QFileInfo(QStringLiteral(":/web/index.html")).isFile()) {
    log_line("[app] the generated application context failed during creation: the embedded web UI is missing");
    return 101;
  }
  // Before the first view: without a GPU the window is drawn by Qt Quick's software backend.
  const DrawingChoice drawing = settle_drawing();
  quit_on_signals(&app);

  AppState state;
  QThreadPool pool;  // the asynchronous commands
  bool relaunch = false;
  // Set once the window and the supervisor exist, before the event loop (and so before any
  // command) runs.
  Bridge* bridge_for_updates = nullptr;
  Supervisor* supervisor_for_updates = nullptr;
  Updater updater(update_options(
      [&bridge_for_updates](const std::string& payload) {
        Bridge* bridge = bridge_for_updates;
        const QString text = QString::fromStdString(payload);
        QMetaObject::invokeMethod(
            bridge, [bridge, text] { bridge->send_event("updater-progress", text); }, Qt::QueuedConnection);
      },
      [&state, &supervisor_for_updates] {
        stop_sidecar(state);
        supervisor_for_updates->wait_ended(std::chrono::seconds(10));
      },
      [&state, &supervisor_for_updates] {
        log_line("[updater] the install failed: the server starts again");
        state.stopping = false;
        supervisor_for_updates->resume();
      }));
  CommandTable table;

  int rc = 0;
  {
    Profiles profiles(data_dir);
    auto* page = new MainPage(profiles.ui(), [](const QUrl& url) { QDesktopServices::openUrl(url); });
    auto* bridge = new Bridge(table, [page] { return is_app_url(page->url()); }, &pool, page);
    bridge_for_updates = bridge;
    install_bridge(page, bridge, app_origins());
    tell_page_compositing(page, drawing.compositing);

    QWidget* dialog_parent = nullptr;
    CloseGuard guard(state, [&dialog_parent] { return ask_stop_live_room(dialog_parent); });
    MainWindow window(page, &guard, [] { QCoreApplication::quit(); });
    dialog_parent = &window;
    // The Douyin console views; the embedded one sits over the page, in the window's central widget.
    Consoles consoles(state, profiles, window.centralWidget(),
                      ConsoleOptions{.origins = console_origins(),
                                     .loaded_event = [bridge] { bridge->send_event("buyin-loaded", "null"); }});
    add_commands(table, state,
                 Framework{
                     .updater = &updater,
                     .relaunch =
                         [&relaunch] {
                           relaunch = true;
                           QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                         },
                     .notification_permission = notification_permission,
                     .notify = [](const std::string& title,
                                  const std::string& body) { send_notification(config::kProductName, title, body); },
                     .consoles = &consoles,
                     .installer = InstallerOptions::built_in(),
                 });
    QObject::connect(instance.get(), &SingleInstance::raise_requested, &window, [&window] {
      log_line("[app] another copy was started; showing the window");
      raise_window(&window);
    });
    page->load(app_start_url());
    window.show();

    // The setup hook: once the window exists, the server supervisor starts.
    Supervisor supervisor(state, Supervisor::Options{
                                     .ready =
                                         [bridge](const Connection& c) {
                                           const QString payload = QString::fromStdString(write_connection(c));
                                           QMetaObject::invokeMethod(
                                               bridge, [bridge, payload] { bridge->send_event("sidecar-ready", payload); },
                                               Qt::QueuedConnection);
                                         },
                                     .log = [](std::string_view line) { log_line(line); },
                                 });
    supervisor_for_updates = &supervisor;
    supervisor.start();
    // The console poller relays what the console views' scripts collect, every 3 s.
    Poller poller(state, Poller::Options{
                             .on_views =
                                 [&consoles](std::function<void()> job) {
                                   QMetaObject::invokeMethod(&consoles, std::move(job), Qt::QueuedConnection);
                                 },
                             .evaluate =
                                 [&consoles](std::string_view label, const std::string& script,
                                             std::function<void(std::string)> done) {
                                   return consoles.evaluate(label, script, std::move(done));
                                 },
                         });
    poller.start();
    // Keep-awake while a room is live.
    KeepAwake keep_awake(state, KeepAwake::Options{});
    keep_awake.start();
    // This copy has started: what an earlier version or a failed install left beside it goes.
    pool.start([dir = QCoreApplication::applicationDirPath().toStdString()] {
      if (auto layout = find_layout(dir)) prune_versions(*layout);
    });
    // From the moment the program quits no server starts any more (one that ended with it, say
    // by the same Ctrl-C, is not replaced on the way out).
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&supervisor, &updater] {
      supervisor.shutdown(Supervisor::Child::LeaveRunning);
      updater.cancel();  // a download under way does not hold up the quit
    });

    rc = app.exec();
    // The server is left running: it ends by itself once this process is gone.
    supervisor.shutdown(Supervisor::Child::LeaveRunning);
    poller.stop();
    // Console commands still waiting for the event loop give up; then the workers are done.
    consoles.close_calls();
    pool.waitForDone();
    keep_awake.stop();  // its tool goes with it, below
    wait_for_posts(std::chrono::seconds(2));
  }  // the console views, the window, its page and view go before the profiles

  if (relaunch) {
    instance->release();
    // After an update the new version, through the switched link.
    const QString program = updater.installed_program() ? QString::fromStdString(*updater.installed_program())
                                                        : QCoreApplication::applicationFilePath();
    if (!QProcess::startDetached(program, {})) {
      log_line("[app] the new copy could not be started");
    }
  }
  close_log_file();
  return rc;
}

}  // namespace quillon
