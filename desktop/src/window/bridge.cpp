/*
 * Takes calls from the page, checks the caller, lets the command table validate name and
 * arguments, then runs the command's body and emits a reply carrying the call's id. Sync bodies
 * run inside call(); the others run on a pool or detached thread, and their result is queued back
 * so that reply is emitted on the bridge's own thread. A shared presence record can outlive the
 * bridge and tells late workers whether it may still be posted to. install_bridge injects the page
 * script and publishes the object on a channel.
 */
#include "window/bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <thread>

#include "base/text.h"
#include "core/qt_json.h"

namespace quillon {

Bridge::Bridge(const CommandTable& table, std::function<bool()> caller_ok, QThreadPool* pool, QObject* parent)
    : QObject(parent), table_(table), caller_ok_(std::move(caller_ok)), pool_(pool) {}

void Bridge::call(const QString& id, const QString& name, const QString& args) {
  const std::string n = name.toStdString();
  if (caller_ok_ && !caller_ok_()) {
    answer(id, base::errorf("command {} refused: the caller is not the app's page", base::quote(n)));
    return;
  }
  auto call = table_.prepare(n, args.toStdString());
  if (!call) {
    answer(id, call.error());
    return;
  }
  // This hook runs before the body and on the calling thread, even when the body itself goes to a
  // worker.
  if (call->command->on_call) call->command->on_call(call->args);
  if (call->command->runs == Runs::Sync) {
    answer(id, call->command->body(call->args));
    return;
  }
  run_off_loop(id, call->command->runs, call->command->body, std::move(call->args));
}

Bridge::~Bridge() {
  // Taking the lock waits out a worker that is between its check and its post, so none posts to a
  // destroyed bridge. It does not wait for bodies still running.
  std::lock_guard lock(presence_->mu);
  presence_->here = false;
}

void Bridge::run_off_loop(const QString& id, Runs runs, std::function<Answer(const base::json::Value&)> body,
                          base::json::Value args) {
  // The job owns its id, body and args and shares the presence record, so it runs the body without
  // touching the bridge; self is used only under the lock.
  auto job = [presence = presence_, self = this, id, body = std::move(body), args = std::move(args)] {
    Answer a = base::Error::make("command failed");
    try {
      a = body(args);
    } catch (const std::exception& e) {
      a = base::Error::make(e.what());
    }
    // The answer goes through the event loop, if the bridge is still there: posted to the bridge
    // while it exists (a waiter may end after it, and after the application, has gone); Qt drops
    // what is posted to an object deleted before its turn.
    std::lock_guard lock(presence->mu);
    if (!presence->here) return;
    QMetaObject::invokeMethod(
        self, [self, id, a = std::move(a)] { self->answer(id, a); }, Qt::QueuedConnection);
  };
  if (runs == Runs::Waiter) {
    std::thread(std::move(job)).detach();
  } else {
    pool_->start(std::move(job));
  }
}

void Bridge::answer(const QString& id, const Answer& a) {
  if (a) {
    Q_EMIT reply(id, true, QString::fromStdString(base::json::marshal(*a)));
  } else {
    Q_EMIT reply(id, false, QString::fromStdString(a.error().text()));
  }
}

void Bridge::send_event(const QString& name, const QString& payload_json) { Q_EMIT page_event(name, payload_json); }

QString bridge_script(const QStringList& origins) {
  auto read = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  QString script = read(QStringLiteral(":/quillon/bridge.js"));
  script.replace(QStringLiteral("/*__QUILLON_ORIGINS__*/[]"), QString::fromStdString(json_text(QVariant(origins))));
  // The client goes in second, so its source is not searched for the origins marker.
  script.replace(QStringLiteral("/*__QWEBCHANNEL__*/"), read(QStringLiteral(":/qtwebchannel/qwebchannel.js")));
  return script;
}

void install_bridge(QWebEnginePage* page, Bridge* bridge, const QStringList& origins) {
  QWebEngineScript script;
  script.setName(QStringLiteral("quillon-bridge"));
  script.setSourceCode(bridge_script(origins));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
}

}  // namespace quillon
