#include "core/server_client.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "core/log.h"

namespace quillon {

const char* const kLiveStateUnknown = "无法确认是否在直播";

std::string route::room_stop(const std::string& room_id) {
  return "/api/rooms/" + QUrl::toPercentEncoding(QString::fromStdString(room_id)).toStdString() + "/stop";
}

namespace {

// A post that hangs is given up after this long; the server answers these posts at once.
constexpr std::chrono::seconds kPostTimeout{10};
// Posts waiting beyond this many (a server that hangs) are dropped as they come.
constexpr std::size_t kMaxWaiting = 512;

// The address of path on the server of c, and the header that carries its token.
std::string url_of(const Connection& c, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(c.port) + path;
}
std::string bearer(const Connection& c) { return "Bearer " + c.token; }

// ---- What came back, read the same way whichever way it came ----

// One call's outcome: why no answer came (too late, or none at all), or the answer's status and
// body.
struct Answer {
  std::optional<std::string> none;
  int status = 0;
  std::string body;
};

std::string too_late(std::chrono::milliseconds timeout) {
  return fmt::format("本地服务没有在 {:g} 秒内回答", static_cast<double>(timeout.count()) / 1000);
}
constexpr const char* kNoAnswer = "本地服务没有回应";

// The text member key of a JSON object; none when it is not there as a string.
std::optional<std::string> text_of(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The server's own text of an error answer, or its status.
std::string error_text(int status, const std::string& body) {
  if (auto v = base::json::parse(body)) {
    if (auto text = text_of(*v, "error"); text && !text->empty()) return *text;
  }
  return "本地服务出错 (HTTP " + std::to_string(status) + ")";
}

// Why an answer is no success; none for a 2xx answer.
std::optional<std::string> failure(const Answer& a) {
  if (a.none) return a.none;
  if (a.status >= 200 && a.status <= 299) return std::nullopt;
  return error_text(a.status, a.body);
}

base::Result<LiveNow> live_now_of(const Answer& a) {
  auto fail = [](const std::string& why) { return base::Error::make(std::string(kLiveStateUnknown) + ": " + why); };
  if (auto why = failure(a)) return fail(*why);
  auto v = base::json::parse(a.body);
  const auto state = v ? text_of(*v, "state") : std::nullopt;
  if (!state) return fail("本地服务的回答不是直播状态");
  return LiveNow{.state = *state, .room_id = text_of(*v, "roomId").value_or("")};
}

base::Error stopped_of(const Answer& a) {
  if (auto why = failure(a)) return base::Error::make(*why);
  return base::Error();
}

base::Result<ResumeAnswer> resume_of(const Answer& a) {
  if (a.none) return base::Error::make(*a.none);
  ResumeAnswer out;
  out.status = a.status;
  auto v = base::json::parse(a.body);
  if (out.resumed()) {
    out.code = "resumed";
    out.message = v ? text_of(*v, "message").value_or("") : "";
  } else {
    out.code = v ? text_of(*v, "code").value_or("") : "";
    out.message = error_text(out.status, a.body);
  }
  return out;
}

base::Result<LastResume> last_resume_of(const Answer& a) {
  if (auto why = failure(a)) return base::Error::make(*why);
  auto v = base::json::parse(a.body);
  if (!v || !v->is_object()) return base::Error::make("本地服务的回答不是复播状态");
  LastResume out;
  if (auto it = v->find("last"); it != v->end() && it->is_object()) {
    out.code = text_of(*it, "code").value_or("");
    out.reason = text_of(*it, "reason").value_or("");
    out.message = text_of(*it, "message").value_or("");
  }
  return out;
}

base::Result<base::json::Value> json_of(const Answer& a) {
  if (auto why = failure(a)) return base::Error::make(*why);
  if (auto v = base::json::parse(a.body)) return std::move(*v);
  return base::Error::make("本地服务的回答不是 JSON");
}

// ---- On the event loop: Qt's network access ----

QNetworkRequest request(const Connection& c, const std::string& path) {
  QNetworkRequest r(QUrl(QString::fromStdString(url_of(c, path))));
  r.setRawHeader("Authorization", QByteArray::fromStdString(bearer(c)));
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return r;
}

QNetworkRequest json_request(const Connection& c, const std::string& path) {
  QNetworkRequest r = request(c, path);
  r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  return r;
}

// Ends reply once timeout has passed (set then); the timer goes with the reply.
std::shared_ptr<bool> limit(QNetworkReply* reply, std::chrono::milliseconds timeout) {
  auto late = std::make_shared<bool>(false);
  QTimer::singleShot(timeout, reply, [reply, late] {
    *late = true;
    reply->abort();
  });
  return late;
}

// What a finished reply brought (no body once it was aborted).
Answer answer_of(QNetworkReply* reply, bool late, std::chrono::milliseconds timeout) {
  Answer a;
  a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (late) {
    a.none = too_late(timeout);
  } else if (a.status == 0) {
    a.none = kNoAnswer;
  }
  if (reply->isOpen()) a.body = reply->readAll().toStdString();
  return a;
}

// Calls done with what reply brought, read by read_answer, once it is finished or too late.
template <class T>
void on_answer(QObject* owner, QNetworkReply* reply, std::chrono::milliseconds timeout, T (*read_answer)(const Answer&),
               std::function<void(T)> done) {
  auto late = limit(reply, timeout);
  QObject::connect(reply, &QNetworkReply::finished, owner, [reply, late, timeout, read_answer, done = std::move(done)] {
    reply->deleteLater();
    done(read_answer(answer_of(reply, *late, timeout)));
  });
}

// ---- On a thread without an event loop: the blocking client ----

base::http::Request blocking_request(const Connection& c, std::string method, const std::string& path,
                                     std::string body = {}) {
  base::http::Request r{.method = std::move(method), .url = url_of(c, path), .headers = {{"Authorization", bearer(c)}}};
  if (r.method != "GET") {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

Answer call(const base::http::Request& req, std::chrono::milliseconds timeout) {
  try {
    const base::http::Client client(base::http::Client::Options{.timeout = timeout});
    auto reply = client.do_request(base::Context::background(), req);
    if (!reply) {
      const bool late = base::http::failure_kind(reply.error()) == base::http::FailureKind::Timeout;
      return Answer{.none = late ? too_late(timeout) : std::string(kNoAnswer)};
    }
    return Answer{.status = reply->status, .body = std::move(reply->body)};
  } catch (...) {
    return Answer{.none = std::string(kNoAnswer)};
  }
}

// ---- The posts: waiting, and the one being sent, on a thread that sends them one after another ----

struct Post {
  base::http::Request req;
};

// The object is never freed: its thread lives as long as the process.
struct Outbox {
  std::mutex mu;
  std::condition_variable more;  // a post came
  std::condition_variable idle;  // the last post is done
  std::deque<Post> waiting;
  bool sending = false;
  bool started = false;
  bool full_logged = false;
};
Outbox& outbox() {
  static Outbox* o = new Outbox();
  return *o;
}

void send_posts(Outbox& o) {
  for (;;) {
    Post post;
    {
      std::unique_lock l(o.mu);
      o.more.wait(l, [&o] { return !o.waiting.empty(); });
      post = std::move(o.waiting.front());
      o.waiting.pop_front();
      o.sending = true;
    }
    (void)call(post.req, kPostTimeout);  // whatever comes back is dropped
    {
      std::lock_guard l(o.mu);
      o.sending = false;
    }
    o.idle.notify_all();
  }
}

}  // namespace

ServerClient::ServerClient(QObject* parent) : QObject(parent), net_(new QNetworkAccessManager(this)) {
  net_->setProxy(QNetworkProxy::NoProxy);  // the server is on this machine
}

void ServerClient::read(const Connection& c, std::chrono::milliseconds timeout,
                        std::function<void(base::Result<LiveNow>)> done) {
  on_answer(this, net_->get(request(c, route::kLiveCurrent)), timeout, &live_now_of, std::move(done));
}

void ServerClient::stop(const Connection& c, const std::string& room_id, const char* reason,
                        std::chrono::milliseconds timeout, std::function<void(base::Error)> done) {
  const base::json::Value body{{"reason", reason}};
  QNetworkReply* reply = net_->post(json_request(c, route::room_stop(room_id)), QByteArray::fromStdString(body.dump()));
  on_answer(this, reply, timeout, &stopped_of, std::move(done));
}

void ServerClient::resume(const Connection& c, const std::string& reason, std::chrono::milliseconds timeout,
                          std::function<void(base::Result<ResumeAnswer>)> done) {
  const base::json::Value body{{"reason", reason}};
  QNetworkReply* reply = net_->post(json_request(c, route::kAutoResume), QByteArray::fromStdString(body.dump()));
  on_answer(this, reply, timeout, &resume_of, std::move(done));
}

void ServerClient::last_resume(const Connection& c, std::chrono::milliseconds timeout,
                               std::function<void(base::Result<LastResume>)> done) {
  on_answer(this, net_->get(request(c, route::kAutoResume)), timeout, &last_resume_of, std::move(done));
}

base::Result<LiveNow> read_live_now(const Connection& c, std::chrono::milliseconds timeout) {
  return live_now_of(call(blocking_request(c, "GET", route::kLiveCurrent), timeout));
}

base::Result<base::json::Value> read_server_json(const Connection& c, const std::string& path,
                                                 std::chrono::milliseconds timeout) {
  return json_of(call(blocking_request(c, "GET", path), timeout));
}

void post_sidecar(const Connection& c, std::string path, std::string body) {
  Outbox& o = outbox();
  std::unique_lock l(o.mu);
  if (o.waiting.size() >= kMaxWaiting) {
    if (!o.full_logged) logf("[poller] the server takes no posts; posts are dropped until it does");
    o.full_logged = true;
    return;
  }
  o.full_logged = false;
  if (!o.started) {
    try {
      std::thread([&o] { send_posts(o); }).detach();
      o.started = true;
    } catch (const std::exception& e) {
      l.unlock();
      logf("[poller] a post to {} was dropped: no thread to send it ({})", path, e.what());
      return;
    }
  }
  o.waiting.push_back(Post{blocking_request(c, "POST", path, std::move(body))});
  l.unlock();
  o.more.notify_one();
}

int posts_in_flight() {
  Outbox& o = outbox();
  std::lock_guard l(o.mu);
  return static_cast<int>(o.waiting.size()) + (o.sending ? 1 : 0);
}

bool wait_for_posts(std::chrono::milliseconds timeout) {
  Outbox& o = outbox();
  std::unique_lock l(o.mu);
  return o.idle.wait_for(l, timeout, [&o] { return o.waiting.empty() && !o.sending; });
}

}  // namespace quillon
