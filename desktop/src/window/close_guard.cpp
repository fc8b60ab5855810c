#include "window/close_guard.h"

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>

#include "base/json.h"
#include "core/log.h"

namespace quillon {

namespace {

QNetworkRequest request(const Connection& c, const QString& path, std::chrono::milliseconds timeout) {
  QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(c.port).arg(path)));
  r.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(c.token));
  r.setTransferTimeout(static_cast<int>(timeout.count()));
  return r;
}

}  // namespace

CloseGuard::CloseGuard(AppState& state, std::function<bool()> confirm, QObject* parent)
    : QObject(parent), state_(state), confirm_(std::move(confirm)), net_(new QNetworkAccessManager(this)) {}

void CloseGuard::finish(bool quit) {
  busy_ = false;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(quit);
}

void CloseGuard::check(std::function<void(bool quit)> done) {
  if (busy_) return;
  busy_ = true;
  done_ = std::move(done);
  const auto conn = current_conn(state_);
  if (!conn) {
    finish(true);
    return;
  }
  QNetworkReply* reply = net_->get(request(*conn, QStringLiteral("/api/live/current"), state_timeout));
  connect(reply, &QNetworkReply::finished, this, [this, reply, conn = *conn] {
    reply->deleteLater();
    std::string live_state, room;
    if (reply->error() == QNetworkReply::NoError) {
      if (auto v = base::json::parse(reply->readAll().toStdString()); v && v->is_object()) {
        if (auto s = v->find("state"); s != v->end() && s->is_string()) live_state = s->get<std::string>();
        if (auto r = v->find("roomId"); r != v->end() && r->is_string()) room = r->get<std::string>();
      }
    }
    if ((live_state != "running" && live_state != "preparing") || room.empty()) {
      finish(true);
      return;
    }
    if (!confirm_ || !confirm_()) {
      finish(false);
      return;
    }
    const QString path = QStringLiteral("/api/rooms/%1/stop").arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(room))));
    QNetworkReply* stop = net_->post(request(conn, path, stop_timeout), QByteArray());
    connect(stop, &QNetworkReply::finished, this, [this, stop] {
      stop->deleteLater();
      const int status = stop->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (stop->error() != QNetworkReply::NoError) {
        logf("[app] stopping the live room before quitting failed: {} {}", status, stop->errorString().toStdString());
      } else {
        log_line("[app] the live room was stopped before quitting");
      }
      finish(true);
    });
  });
}

bool ask_stop_live_room(QWidget* parent) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("直播进行中"),
                  QStringLiteral("直播间正在直播。关闭窗口会结束本场直播并退出程序。"), QMessageBox::NoButton, parent);
  QPushButton* stop = box.addButton(QStringLiteral("结束直播并退出"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.exec();
  return box.clickedButton() == stop;
}

}  // namespace quillon
