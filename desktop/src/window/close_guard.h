// What closing window main does while a room is live: it asks first, and when the user goes on
// it stops the room through the server's API, so the session ends as "ended" rather than as a
// crash found at the next start. With nothing live (or no server to ask) it just lets go.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

#include "core/app_state.h"

class QNetworkAccessManager;

namespace quillon {

class CloseGuard : public QObject {
  Q_OBJECT

 public:
  // confirm asks the user whether to stop the live room and quit; true goes on.
  CloseGuard(AppState& state, std::function<bool()> confirm, QObject* parent = nullptr);

  // Decides, then calls done(true) to quit or done(false) to stay. While a check runs, another
  // one is ignored.
  void check(std::function<void(bool quit)> done);
  bool busy() const { return busy_; }

  std::chrono::milliseconds state_timeout{3000};
  std::chrono::milliseconds stop_timeout{10000};

 private:
  void finish(bool quit);

  AppState& state_;
  std::function<bool()> confirm_;
  QNetworkAccessManager* net_;
  std::function<void(bool)> done_;
  bool busy_ = false;
};

// The question shown before a live room is stopped.
bool ask_stop_live_room(QWidget* parent);

}  // namespace quillon
