#include "core/live_room.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace quillon {

const char* const kLiveStateUnknown = "无法确认是否在直播";

namespace {

// path follows the port directly, so it must begin with "/". It is filled in last, so percent
// escapes in it, such as "%2F", are not taken for place markers of arg().
QNetworkRequest request(const Connection& c, const QString& path) {
  QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(c.port).arg(path)));
  r.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(c.token));
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return r;
}

// The text member key of a JSON object; none when it is not there as a string.
std::optional<std::string> text_of(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What a finished reply brought (nothing once it was aborted).
QByteArray body_of(QNetworkReply* reply) { return reply->isOpen() ? reply->readAll() : QByteArray(); }

// Ends reply once timeout has passed (set then); the timer goes with the reply.
std::shared_ptr<bool> limit(QNetworkReply* reply, std::chrono::milliseconds timeout) {
  // Shared by the timer and the caller's finished handler, so the flag lives as long as either may
  // touch it.
  auto late = std::make_shared<bool>(false);
  QTimer::singleShot(timeout, reply, [reply, late] {
    *late = true;
    // abort() emits finished before it returns, so the flag has to be set first or the handler
    // would take the timeout for a missing answer.
    reply->abort();
  });
  return late;
}

// Why no answer came: too late, or none at all; none when one came.
std::optional<std::string> no_answer(QNetworkReply* reply, bool late, std::chrono::milliseconds timeout) {
  // Lateness is tested before the status, because an aborted reply may already have received its
  // headers. {:g} drops needless zeros: 1500 ms reads "1.5", 3000 ms reads "3".
  if (late) return fmt::format("本地服务没有在 {:g} 秒内回答", static_cast<double>(timeout.count()) / 1000);
  // Without an HTTP answer, as after a refused connection, the attribute is an invalid QVariant
  // and toInt() gives 0.
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) return std::string("本地服务没有回应");
  return std::nullopt;
}

// The server's own text of an error answer, or its status.
std::string error_text(int status, const QByteArray& body) {
  // A body that is no JSON, or whose "error" is missing, empty or not a string, falls through to
  // the status text: a bare 503 ends in "(HTTP 503)".
  if (auto v = base::json::parse(body.toStdString())) {
    if (auto text = text_of(*v, "error"); text && !text->empty()) return *text;
  }
  return "本地服务出错 (HTTP " + std::to_string(status) + ")";
}

// Why a finished reply is no success (its body read once into body); none for a 2xx answer.
std::optional<std::string> failure(QNetworkReply* reply, bool late, std::chrono::milliseconds timeout,
                                   const QByteArray& body) {
  if (auto why = no_answer(reply, late, timeout)) return why;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 200 && status <= 299) return std::nullopt;
  return error_text(status, body);
}

QNetworkRequest json_request(const Connection& c, const QString& path) {
  QNetworkRequest r = request(c, path);
  r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  return r;
}

}  // namespace

// The manager is a child of the client and is deleted with it.
LiveRoomClient::LiveRoomClient(QObject* parent) : QObject(parent), net_(new QNetworkAccessManager(this)) {
  net_->setProxy(QNetworkProxy::NoProxy);  // the server is on this machine
}

void LiveRoomClient::read(const Connection& c, std::chrono::milliseconds timeout,
                          std::function<void(base::Result<LiveNow>)> done) {
  QNetworkReply* reply = net_->get(request(c, QStringLiteral("/api/live/current")));
  auto late = limit(reply, timeout);
  // With this as the context, the connection ends with the client: when the client is destroyed
  // first, done is not called.
  connect(reply, &QNetworkReply::finished, this, [reply, late, timeout, done = std::move(done)] {
    // The handler runs inside the reply's own signal, so the reply may only be deleted later; it
    // stays readable until control is back in the event loop.
    reply->deleteLater();
    const QByteArray body = body_of(reply);
    auto fail = [&](const std::string& why) { done(base::Error::make(std::string(kLiveStateUnknown) + ": " + why)); };
    if (auto why = failure(reply, *late, timeout, body)) return fail(*why);
    auto v = base::json::parse(body.toStdString());
    // An answer that does not parse, is no object or has no string "state" gives nullopt here, and
    // all three end in the same error.
    const auto state = v ? text_of(*v, "state") : std::nullopt;
    if (!state) return fail("本地服务的回答不是直播状态");
    // A missing or null roomId is no failure; it becomes the empty id.
    done(LiveNow{.state = *state, .room_id = text_of(*v, "roomId").value_or("")});
  });
}

void LiveRoomClient::stop(const Connection& c, const std::string& room_id, const char* reason,
                          std::chrono::milliseconds timeout, std::function<void(base::Error)> done) {
  // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb", and the path
  // "/api/rooms/a%2Fb/stop".
  const QString room = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(room_id)));
  const base::json::Value body{{"reason", reason}};
  QNetworkReply* reply = net_->post(json_request(c, QStringLiteral("/api/rooms/%1/stop").arg(room)),
                                    QByteArray::fromStdString(body.dump()));
  auto late = limit(reply, timeout);
  connect(reply, &QNetworkReply::finished, this, [reply, late, timeout, done = std::move(done)] {
    reply->deleteLater();
    if (auto why = failure(reply, *late, timeout, body_of(reply))) return done(base::Error::make(*why));
    // Any 2xx status is enough; the body of a successful stop is not parsed.
    done(base::Error());
  });
}

void LiveRoomClient::resume(const Connection& c, const std::string& reason, std::chrono::milliseconds timeout,
                            std::function<void(base::Result<ResumeAnswer>)> done) {
  const base::json::Value body{{"reason", reason}};
  QNetworkReply* reply =
      net_->post(json_request(c, QStringLiteral("/api/live/autoresume")), QByteArray::fromStdString(body.dump()));
  auto late = limit(reply, timeout);
  connect(reply, &QNetworkReply::finished, this, [reply, late, timeout, done = std::move(done)] {
    reply->deleteLater();
    const QByteArray answer = body_of(reply);
    // Only no_answer is asked, not failure: a refusal with an error status is still an answer the
    // caller wants, with its code.
    if (auto why = no_answer(reply, *late, timeout)) return done(base::Error::make(*why));
    ResumeAnswer out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto v = base::json::parse(answer.toStdString());
    // resumed() reads out.status, so the status must be set before this. A 409 with
    // {"code":"cap","error":"x"} gives code "cap" and message "x"; a 500 without JSON gives an
    // empty code and the status text.
    if (out.resumed()) {
      out.code = "resumed";
      out.message = v ? text_of(*v, "message").value_or("") : "";
    } else {
      out.code = v ? text_of(*v, "code").value_or("") : "";
      out.message = error_text(out.status, answer);
    }
    done(std::move(out));
  });
}

void LiveRoomClient::last_resume(const Connection& c, std::chrono::milliseconds timeout,
                                 std::function<void(base::Result<LastResume>)> done) {
  QNetworkReply* reply = net_->get(request(c, QStringLiteral("/api/live/autoresume")));
  auto late = limit(reply, timeout);
  connect(reply, &QNetworkReply::finished, this, [reply, late, timeout, done = std::move(done)] {
    reply->deleteLater();
    const QByteArray body = body_of(reply);
    if (auto why = failure(reply, *late, timeout, body)) return done(base::Error::make(*why));
    auto v = base::json::parse(body.toStdString());
    if (!v || !v->is_object()) return done(base::Error::make("本地服务的回答不是复播状态"));
    LastResume out;
    // When "last" is absent or null the three texts stay empty, and the call still succeeds.
    if (auto it = v->find("last"); it != v->end() && it->is_object()) {
      out.code = text_of(*it, "code").value_or("");
      out.reason = text_of(*it, "reason").value_or("");
      out.message = text_of(*it, "message").value_or("");
    }
    done(std::move(out));
  });
}

base::Result<LiveNow> read_live_now(const Connection& c, std::chrono::milliseconds timeout) {
  QEventLoop loop;
  LiveRoomClient client;
  std::optional<base::Result<LiveNow>> answer;
  client.read(c, timeout, [&](base::Result<LiveNow> r) {
    answer = std::move(r);
    loop.quit();
  });
  // A quit() before exec() has no effect, so the loop is entered only while the answer is still
  // open. The time limit in read ends the wait when the server stays silent.
  if (!answer) loop.exec();
  return std::move(*answer);
}

base::Result<base::json::Value> read_server_json(const Connection& c, const std::string& path,
                                                 std::chrono::milliseconds timeout) {
  QEventLoop loop;
  QNetworkAccessManager net;
  net.setProxy(QNetworkProxy::NoProxy);
  QNetworkReply* reply = net.get(request(c, QString::fromStdString(path)));
  auto late = limit(reply, timeout);
  std::optional<base::Result<base::json::Value>> answer;
  // The handler captures locals by reference; they remain valid because the function does not
  // leave before the handler has set answer.
  QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
    reply->deleteLater();
    const QByteArray body = body_of(reply);
    if (auto why = failure(reply, *late, timeout, body)) {
      answer = base::Error::make(*why);
    } else if (auto v = base::json::parse(body.toStdString())) {
      // Any JSON value is accepted, not only an object, so the caller has to check the type.
      answer = std::move(*v);
    } else {
      answer = base::Error::make("本地服务的回答不是 JSON");
    }
    loop.quit();
  });
  if (!answer) loop.exec();
  return std::move(*answer);
}

}  // namespace quillon
