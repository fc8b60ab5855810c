// What quitting does while a room is live. The operator's own close (window main's close button,
// the application's quit) asks first, and when the operator goes on it stops the room through the
// server's API, so the session ends as "ended" rather than as a crash found at the next start;
// when the live state cannot be read in time it still asks. A quit nobody answers (a signal, the
// system's quit at logout) asks nothing: it stops the room itself and lets go. With no server to
// ask, or nothing live, it just lets go. Whatever the program itself may still bring on air (the
// automatic resume's request under way) is waited for before the quit lets go, and stopped too:
// the quit wins.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

#include "core/app_state.h"

class QWidget;

namespace quillon {

class ServerClient;

// What the question before quitting is about.
enum class LiveQuestionKind {
  Live,     // a room is live
  Unknown,  // the live state could not be read: a room may be live
};

class CloseGuard : public QObject {
  Q_OBJECT

 public:
  // confirm asks the operator whether to stop the live room and quit; true goes on.
  CloseGuard(AppState& state, std::function<bool(LiveQuestionKind)> confirm, QObject* parent = nullptr);

  // The operator's close: decides, then calls done(true) to quit or done(false) to stay. While a
  // check runs, or once an unattended leave has begun, another one is ignored.
  void check(std::function<void(bool quit)> done);
  bool busy() const { return busy_; }

  // A quit nobody answers: the live room, if there is one, is stopped through the API without a
  // question; then done(). A server that does not answer in time holds nothing up. Once only.
  void leave_unattended(std::function<void()> done);
  bool leaving() const { return leaving_; }

  std::chrono::milliseconds state_timeout{3000};
  std::chrono::milliseconds stop_timeout{4000};
  // Called once the program is to quit, before the live state is read for the last time: it calls
  // back, on this thread, once nothing the program began may still bring a room on air (the
  // automatic resume's request under way has its answer), with whether one may have meanwhile.
  // None: there is nothing to wait for.
  std::function<void(std::function<void(bool may_be_live)>)> settle{};

 private:
  void finish(bool quit);
  // The operator's close goes on to quit: once settled, a room brought on air meanwhile is stopped.
  void quit_settled();
  // Reads the live state and stops the live room, if any, for reason; then done(). Its log lines
  // begin with "[app] " and what.
  void stop_on_air(const char* reason, const char* what, std::function<void()> done);

  AppState& state_;
  std::function<bool(LiveQuestionKind)> confirm_;
  ServerClient* live_;
  std::function<void(bool)> done_;
  bool busy_ = false;
  bool leaving_ = false;
};

// The question shown before a live room is stopped (or, when the state is unknown, before the
// program quits all the same).
bool ask_stop_live_room(QWidget* parent, LiveQuestionKind kind);

}  // namespace quillon
