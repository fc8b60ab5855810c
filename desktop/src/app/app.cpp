#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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

#include "app/app_state.h"
#include "app/language.h"
#include "app/log.h"
#include "app/remote_debug.h"
#include "app/single_instance.h"
#include "app/test_knobs.h"
#include "app/version.h"
#include "app_config.h"
#include "consoles/consoles.h"
#include "consoles/poller.h"
#include "platform/installer.h"
#include "platform/keepawake.h"
#include "platform/notifier.h"
#include "server/child_process.h"
#include "server/supervisor.h"
#include "update/update_install.h"
#include "update/updater.h"
#include "window/bridge.h"
#include "window/close_guard.h"
#include "window/commands.h"
#include "window/compositing.h"
#include "window/main_window.h"
#include "window/page.h"
#include "window/profiles.h"
#include "window/scheme.h"
#include "window/web_ui.h"

namespace quillon {

namespace {

int g_signal_pipe[2] = {-1, -1};

// The longest the program waits at quit for the commands still running on its task pool.
constexpr std::chrono::milliseconds kQuitWait{5000};

// SIGTERM and SIGINT end the event loop like a quit, so the program leaves in order.
void quit_on_signals(QObject* parent) {
  if (!make_pipe(g_signal_pipe)) return;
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

// A start that cannot go on: the reason in the log and in a plain dialog, and a failed exit.
int cannot_start(const std::string& text) {
  log_line("[app] " + text);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(config::kWindowTitle), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.exec();
  return 1;
}

Updater::Options update_options(const TestKnobs& knobs, std::function<void(const std::string&)> progress,
                                std::function<void()> stop_server, std::function<void()> resume_server,
                                std::function<base::Error(const std::string&)> relaunch) {
  return Updater::Options{
      .feed = knobs.update_feed.value_or(config::kUpdateEndpoint),
      .pubkey = knobs.update_pubkey.value_or(config::kUpdatePubkey),
      .current_version = program_version(),
      .program_dir = QCoreApplication::applicationDirPath().toStdString(),
      .allow_loopback_http = knobs.loopback_http,
      .progress = std::move(progress),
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

}  // namespace

QStringList app_origins() {
  QStringList origins{QStringLiteral("%1://%2").arg(kAppScheme, kAppHost)};
  if constexpr (config::kDevelopment) {
    origins << QUrl(QString::fromUtf8(config::kDevUrl)).adjusted(QUrl::RemovePath).toString(QUrl::StripTrailingSlash);
  }
  return origins;
}

int run(int argc, char** argv) {
  const std::string locale_note = ensure_utf8_locale();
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
  const std::string language_note = use_chinese(app);

  const QString data_dir =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + QString::fromUtf8(config::kIdentifier);
  QDir().mkpath(data_dir);
  open_log_file({.dir = (data_dir + "/logs").toStdString()});
  logf("[app] version {} in {}", program_version(), QCoreApplication::applicationDirPath().toStdString());
  for (const std::string& note : {locale_note, language_note}) {
    if (!note.empty()) log_line(note);
  }

  auto acquired = SingleInstance::acquire(data_dir);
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
  std::unique_ptr<SingleInstance> instance = std::move(acquired.instance);
  const TestKnobs knobs = read_test_knobs(config::kTestKnobs);
  settle_remote_debugging(config::kTestKnobs);
  if (!register_web_ui() || !QFileInfo(QStringLiteral(":/web/index.html")).isFile()) {
    log_line("[app] the generated application context failed during creation: the embedded web UI is missing");
    return 101;
  }
  // Before the first view: without a GPU the window is drawn by Qt Quick's software backend.
  const DrawingChoice drawing = settle_drawing();
  quit_on_signals(&app);

  AppState state;
  QThreadPool pool;  // the asynchronous commands
  // Set on the event loop's thread when the program quits to start a new copy: this program
  // again, or after an update the new version.
  std::optional<QString> relaunch_program;
  // Set once the window and the supervisor exist, before the event loop (and so before any
  // command) runs.
  Bridge* bridge_for_updates = nullptr;
  Supervisor* supervisor_for_updates = nullptr;
  Updater updater(update_options(
      knobs,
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
      },
      // After the switch the new version starts by itself, whatever page is loaded by then.
      [&relaunch_program](const std::string& program) -> base::Error {
        const QFileInfo exe(QString::fromStdString(program));
        if (!exe.isFile() || !exe.isExecutable()) {
          return base::errorf("{} is not a program that can be started", program);
        }
        const QString path = QString::fromStdString(program);
        QMetaObject::invokeMethod(
            qApp,
            [&relaunch_program, path] {
              log_line("[app] relaunching into the new version");
              relaunch_program = path;
              QCoreApplication::quit();
            },
            Qt::QueuedConnection);
        return base::Error();
      }));
  CommandTable table;
  // The end of the run: a new copy started when one was asked for (after the lock is let go),
  // the log closed.
  auto leave = [&instance, &relaunch_program] {
    if (relaunch_program) {
      instance->release();
      // Not collected: this process ends right after.
      if (auto started = spawn_program(relaunch_program->toStdString(), {}, Streams::Shared); !started) {
        logf("[app] the new copy could not be started: {}", started.error().text());
      }
    }
    close_log_file();
  };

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
                      ConsoleOptions{.origins = console_origins(knobs),
                                     .loaded_event = [bridge] { bridge->send_event("buyin-loaded", "null"); }});
    add_commands(table, state,
                 Framework{
                     .updater = &updater,
                     .relaunch =
                         [&relaunch_program, &updater] {
                           // After an update the new version, through the switched link.
                           const auto installed = updater.installed_program();
                           relaunch_program =
                               installed ? QString::fromStdString(*installed) : QCoreApplication::applicationFilePath();
                           QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                         },
                     .notification_permission = notification_permission,
                     // The title goes to the log (the body may quote anything the page shows).
                     .notify =
                         [](const std::string& title, const std::string& body) {
                           log_line("[notify] " + title);
                           send_notification(config::kProductName, title, body);
                         },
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
      // The windows go at once: what follows may take a moment, and a window that no longer
      // answers must not look like the program.
      for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
      supervisor.shutdown(Supervisor::Child::LeaveRunning);
      updater.cancel();  // a download under way does not hold up the quit
    });

    rc = app.exec();
    // The server is left running: it ends by itself once this process is gone.
    supervisor.shutdown(Supervisor::Child::LeaveRunning);
    poller.stop();
    // Console commands still waiting for the event loop give up; then the workers are done.
    consoles.close_calls();
    // Every command on the pool ends on its own within moments (a cancelled download, a console
    // call given up); one that does not is not waited for: the program leaves without the rest
    // of its tidying (the server and the tools end by their own watches).
    if (!pool.waitForDone(static_cast<int>(kQuitWait.count()))) {
      logf("[app] a command still running after {} s at quit is not waited for", kQuitWait.count() / 1000);
      leave();
      std::_Exit(rc);
    }
    keep_awake.stop();  // its tool goes with it, below
    wait_for_posts(std::chrono::seconds(2));
  }  // the console views, the window, its page and view go before the profiles

  leave();
  return rc;
}

}  // namespace quillon
