// The native side of the page bridge: the object the page's script talks to over QWebChannel.
// Every call names a command of the command table; the answer comes back as reply(id, ok, text)
// (text: the JSON answer, or the error text), and events go out as event(name, payload JSON).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <mutex>

#include "window/commands.h"

class QWebEnginePage;
class QWebChannel;

namespace quillon {

class Bridge : public QObject {
  Q_OBJECT

 public:
  // caller_ok tells, at every call, whether the page that calls is the app's own.
  Bridge(const CommandTable& table, std::function<bool()> caller_ok, QThreadPool* pool, QObject* parent = nullptr);
  // Answers of waiters that end later are dropped.
  ~Bridge() override;

  // Called by the page: answers through reply() with the same id.
  Q_INVOKABLE void call(const QString& id, const QString& name, const QString& args);

  // Sends an event with a JSON payload to the page.
  void send_event(const QString& name, const QString& payload_json);

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& text);
  void page_event(const QString& name, const QString& payload);

 private:
  void answer(const QString& id, const Answer& a);

  // Runs body on a worker (of the pool, or a thread of its own for a waiter) and answers through
  // the event loop while this bridge is there.
  void run_off_loop(const QString& id, Runs runs, std::function<Answer(const base::json::Value&)> body,
                    base::json::Value args);

  const CommandTable& table_;
  std::function<bool()> caller_ok_;
  QThreadPool* pool_;
  // Whether this bridge is still there, for a waiter's thread, which may outlive it.
  struct Presence {
    std::mutex mu;
    bool here = true;
  };
  std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
};

// The page script that defines window.__QUILLON__ for the given origins (QWebChannel's client
// inside it, so the page gets no other global).
QString bridge_script(const QStringList& origins);

// Puts the bridge into page: the script at document creation in the main world of the main
// frame only, and the channel with the bridge object.
void install_bridge(QWebEnginePage* page, Bridge* bridge, const QStringList& origins);

}  // namespace quillon
