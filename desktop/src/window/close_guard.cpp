/*
 * Decides whether closing the window may quit the app, and ends a live room first. check() reads
 * the server's state, asks the operator if needed, stops the room and goes through quit_settled()
 * to finish(), which reports true or false. leave_unattended() asks nothing: it sets leaving_,
 * which can make a check still in progress end with false, and stops the room itself. Both paths
 * run settle, when it is set, before their last look at the server.
 */
#include "window/close_guard.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/server_client.h"

namespace quillon {

CloseGuard::CloseGuard(AppState& state, std::function<bool(LiveQuestionKind)> confirm, QObject* parent)
    : QObject(parent), state_(state), confirm_(std::move(confirm)), live_(new ServerClient(this)) {}

void CloseGuard::finish(bool quit) {
  busy_ = false;
  // The callback is moved out and the guard is idle again before it runs, so it may start a new
  // check.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(quit);
}

void CloseGuard::check(std::function<void(bool quit)> done) {
  // While a check runs or an unattended quit has begun, a new request is dropped and its callback
  // is never called.
  if (busy_ || leaving_) return;
  busy_ = true;
  done_ = std::move(done);
  const auto conn = current_conn(state_);
  if (!conn) return quit_settled();
  live_->read(*conn, state_timeout, [this, conn = *conn](base::Result<LiveNow> now) {
    // A quit nobody answers has begun meanwhile: it ends the room itself.
    if (leaving_) return finish(false);
    if (now && !now->on_air()) return quit_settled();
    if (!now) logf("[app] closing the window: {}", now.error().text());
    const LiveQuestionKind kind = now ? LiveQuestionKind::Live : LiveQuestionKind::Unknown;
    // The question can run a nested event loop in which an unattended quit begins, hence the
    // second look at leaving_. Without a confirm function the answer counts as no.
    if (!confirm_ || !confirm_(kind) || leaving_) return finish(false);
    // Unknown means now holds an error, so the order of this test keeps room_id from being read in
    // that case.
    if (kind == LiveQuestionKind::Unknown || now->room_id.empty()) {
      log_line("[app] quitting without knowing whether a room is live");
      return quit_settled();
    }
    live_->stop(conn, now->room_id, kStopByOperator, stop_timeout, [this](base::Error e) {
      if (e) {
        logf("[app] stopping the live room before quitting failed: {}", e.text());
      } else {
        log_line("[app] the live room was stopped before quitting");
      }
      quit_settled();
    });
  });
}

void CloseGuard::quit_settled() {
  if (!settle) return finish(true);
  settle([this](bool may_be_live) {
    if (leaving_) return finish(false);  // the quit nobody answers stops what is live
    if (!may_be_live) return finish(true);
    stop_on_air(kStopByOperator, "quitting", [this] { finish(true); });
  });
}

void CloseGuard::leave_unattended(std::function<void()> done) {
  if (leaving_) return;
  leaving_ = true;
  if (!settle) return stop_on_air(kStopByQuit, "quitting unattended", std::move(done));
  settle([this, done = std::move(done)](bool) mutable {
    stop_on_air(kStopByQuit, "quitting unattended", std::move(done));
  });
}

void CloseGuard::stop_on_air(const char* reason, const char* what, std::function<void()> done) {
  const auto conn = current_conn(state_);
  if (!conn) return done();
  live_->read(*conn, state_timeout,
              [this, conn = *conn, reason, what, done = std::move(done)](base::Result<LiveNow> now) {
                // A failed read stops nothing, yet done still runs, so the quit is not held up.
                if (!now) {
                  logf("[app] {}: {}; nothing stopped", what, now.error().text());
                  return done();
                }
                if (!now->on_air() || now->room_id.empty()) return done();
                live_->stop(conn, now->room_id, reason, stop_timeout, [room = now->room_id, what, done](base::Error e) {
                  if (e) {
                    logf("[app] {}: stopping the live room {} failed: {}", what, room, e.text());
                  } else {
                    logf("[app] {}: the live room {} was stopped", what, room);
                  }
                  done();
                });
              });
}

bool ask_stop_live_room(QWidget* parent, LiveQuestionKind kind) {
  const bool known = kind == LiveQuestionKind::Live;
  QMessageBox box(
      QMessageBox::Warning, known ? QStringLiteral("直播进行中") : QStringLiteral("无法确认是否在直播"),
      known ? QStringLiteral("直播间正在直播。关闭窗口会结束本场直播并退出程序。")
            : QStringLiteral(
                  "无法确认是否在直播:本地服务没有回应。如果直播间正在直播,关闭窗口会结束本场直播并退出程序。"),
      QMessageBox::NoButton, parent);
  QPushButton* go = box.addButton(known ? QStringLiteral("结束直播并退出") : QStringLiteral("仍然退出"),
                                  QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.exec();
  // Escape or closing the box counts as cancel, the only button with the reject role, so only a
  // click on the quit button returns true.
  return box.clickedButton() == go;
}

}  // namespace quillon
