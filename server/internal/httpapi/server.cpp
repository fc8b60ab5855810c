#include "httpapi/server.h"

#include "liveloop/loop.h"

#include <exception>
#include <tuple>

#include "base/log.h"
#include "base/redact.h"
#include "base/time_source.h"
#include "buyin/capture.h"
#include "cloud/cloud.h"
#include "feed/anchor.h"
#include "feed/auto_reply.h"
#include "tts/clone.h"

namespace httpapi {

namespace {

// The error envelope, the frame's only error shape.
struct errorReply {
  std::string Error;

  static constexpr const char* json_name = "errorReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("error", &errorReply::Error)};
  }
};

struct statusReply {
  std::string Status;

  static constexpr const char* json_name = "statusReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("status", &statusReply::Status)};
  }
};


}  // namespace

liveloop::CommentSource commentSource(feed::AnchorFeed& feed) {
  liveloop::CommentSource src;
  if (const auto at = feed.deliveringAt()) {
    src.deliveringAt = base::unix_millis(*at);
  }
  if (!feed.capture()) return src;
  src.wanted = true;
  auto [open, loggedIn] = feed.status();
  if (!open) {
    src.missing = "抖音中控台窗口没有打开";
  } else if (!loggedIn) {
    src.missing = "抖音中控台还没有登录";
  } else if (!feed.panelFound()) {
    src.missing = "中控台窗口里没找到「互动评论」";
  }
  return src;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

void setCORS(Headers& h) {
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
}

void writeJSONText(ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  std::string body(json);
  body.push_back('\n');
  (void)w.write(body);
}

void writeErr(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body;
  try {
    body = base::json::marshal(errorReply{std::string(text)});
  } catch (...) {
    return;
  }
  body.push_back('\n');
  (void)w.write(body);
}

void writeErr(ResponseWriter& w, int status, const base::Error& err) { writeErr(w, status, err.text()); }

void refuseBody(ResponseWriter& w, Request& r, const base::Error& why, bool read) {
  base::logf("[http] {} {}: request body refused: {}", r.method(), r.path(), base::redact_log_line(why.text()));
  if (!read) return writeErr(w, 400, "读取请求内容失败");
  if (base::is(why, base::json::kEndOfInput)) return writeErr(w, 400, "请求内容为空");
  writeErr(w, 400, "请求内容格式不对");
}

namespace {

// A handler that threw, when nothing of its answer was written yet: the cause (redacted) goes to
// the log, the page gets 500 with the error envelope in Chinese and the CORS headers, so that it
// can read it. An answer already begun is the connection layer's to cut (it logs
// what was thrown): the exception goes on to it.
void answerThrow(ResponseWriter& w, Request& r, const std::exception_ptr& e) {
  if (w.status() != 0) std::rethrow_exception(e);
  const std::string cause = base::exception_text(e);
  base::logf("[http] {} {} failed: {}", r.method(), r.path(), base::redact_log_line(cause));
  // What the handler set for its own answer does not belong to this one.
  w.header() = Headers{};
  setCORS(w.header());
  writeErr(w, 500, "本地服务内部错误，详情已记入日志");
}

}  // namespace

// hub

void hub::run(const base::Context& ctx, liveloop::EventChan& events) {
  for (;;) {
    auto got = events.recv(ctx);
    if (got.status == base::RecvStatus::Timeout) continue;
    if (!got.ok()) return;  // closed or cancelled
    const liveloop::Event& ev = *got.value;
    try {
      broadcast(ev);
    } catch (...) {
      base::logf("[ws] broadcast of {:?} failed: {}", base::json::name_of(ev.Type),
                 base::exception_text(std::current_exception()));
    }
  }
}

void hub::broadcast(const liveloop::Event& ev) {
  std::string message = base::json::encode(ev);
  message.push_back('\n');
  base::MutexLock lk(mu);
  for (auto it = clients.begin(); it != clients.end();) {
    if ((*it)->sendText(message)) {
      ++it;
      continue;
    }
    (*it)->close();
    it = clients.erase(it);
  }
}

void hub::add(std::shared_ptr<WsConn> c) {
  base::MutexLock lk(mu);
  clients.insert(std::move(c));
}

void hub::remove(const WsConn* c) {
  std::shared_ptr<WsConn> gone;  // closed after mu is released
  {
    base::MutexLock lk(mu);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->get() == c) {
        gone = *it;
        clients.erase(it);
        break;
      }
    }
  }
  if (gone) gone->close();
}

void hub::closeAll() {
  std::set<std::shared_ptr<WsConn>> all;
  {
    base::MutexLock lk(mu);
    all.swap(clients);
  }
  for (auto& c : all) c->close();
}

std::size_t hub::size() {
  base::MutexLock lk(mu);
  return clients.size();
}

// Server

std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                            std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                            std::shared_ptr<audio::Player> player, std::shared_ptr<::home::Manager> home,
                            std::shared_ptr<::home::ModelCache> models,
                            std::shared_ptr<const script::Writer> script,
                            std::shared_ptr<tts::Synthesizer> tts, const config::Services& services) {
  std::unique_ptr<Server> s(new Server());
  s->token_ = std::move(token);
  s->events_ = loop ? loop->Events() : nullptr;
  if (!s->events_) s->events_ = std::make_shared<liveloop::EventChan>(liveloop::kEventBuffer);
  // Commerce captures and the comment feed: empty at start, they live as long as the process.
  auto captures = std::make_shared<buyin::CaptureBuffer>();
  auto anchor = std::make_shared<feed::AnchorFeed>(feed::AnchorClock{}, feed::anchorConsoleHost(services.AnchorOrigin));

  s->records.store = store;
  s->account.home = home;
  s->account.models = std::move(models);
  s->account.loop = loop;
  s->account.resume = &s->live.resume;
  s->commerce.store = store;
  s->commerce.captures = std::move(captures);
  s->audioOut.cfg = cfg;
  s->audioOut.player = player;
  s->preview.store = store;
  s->preview.player = player;
  s->preview.script = script;
  s->preview.tts = tts;
  s->prelive.store = store;
  s->prelive.loop = loop;
  s->prelive.player = player;
  s->prelive.home = home;
  s->prelive.tts = tts;
  s->prelive.anchor = anchor;
  s->comments.anchor = anchor;
  s->comments.loop = loop;
  s->settings.cfg = cfg;
  s->settings.store = store;
  s->settings.loop = loop;
  s->settings.player = player;
  s->settings.home = home;
  s->settings.tts = tts;
  s->settings.cloudVoiceClone = services.CloudVoiceClone;
  s->voices.cfg = cfg;
  s->voices.store = store;
  s->voices.home = home;
  s->voices.tts = std::move(tts);
  s->voices.newCloner = [dashScope = services.DashScopeBase](const std::string& key) -> std::shared_ptr<tts::Cloner> {
    return tts::NewDashScopeCloner(key, dashScope);
  };
  s->voices.newGatewayCloner = [v = &s->voices, jobs = services.CloneEnrollURL(), target = services.CloneTargetModel](
                                   const std::string& token) -> std::shared_ptr<tts::Cloner> {
    return tts::NewGatewayCloner(jobs, v->cloneDrive(), token, target);
  };
  s->voices.cloudVoiceClone = services.CloudVoiceClone;
  s->rooms.store = store;
  s->rooms.loop = loop;
  s->rooms.script = std::move(script);
  s->dashboard.store = store;
  s->dashboard.loop = loop;
  s->dashboard.home = home;
  s->live.store = std::move(store);
  s->live.loop = loop;
  s->live.cfg = std::move(cfg);
  s->live.anchor = anchor;
  s->drive.home = std::move(home);

  // The live record keeps the comment source's absence as a fault while comments are wanted, once
  // it came in the broadcast.
  if (loop) loop->SetCommentSourceProbe([feed = anchor] { return commentSource(*feed); });
  s->replier_ = std::make_unique<feed::AutoReplier>(std::move(anchor), std::move(loop));
  s->comments.replier = s->replier_.get();
  // Refused only when no thread can be had (logged by the group): the pages then get no events.
  s->tasks_.go("events", [h = s->hub, ch = s->events_](const base::Context& ctx) { h->run(ctx, *ch); });
  return s;
}

Server::~Server() {
  // Background room work first: it still uses the loop, the store and the script writer.
  live.autoStop.close();
  account.signOutStops.close();
  rooms.roomJobs.close();
  replier_.reset();
  tasks_.close();
  hub->closeAll();
}

void Server::SetCloud(std::shared_ptr<::cloud::Client> client, std::shared_ptr<::cloud::Cache> cache) {
  account.cloud = client;
  account.cloudCache = cache;
  voices.cloud = client;
  drive.cloud = std::move(client);
  preferences.driveCache = cache;
  drive.cloudCache = std::move(cache);
  if (!drive.openURL) drive.openURL = [](const std::string& url) { return ::cloud::OpenInBrowser(url); };
}

HandlerFunc Server::Handler() {
  auto m = std::make_shared<Router>();
  routes(*m);
  // Token check: every path but health and the WebSocket (which checks its query token). A
  // request with the token tells the connection layer, which bounds the connections without one.
  HandlerFunc checked = [this, m](ResponseWriter& w, Request& r) {
    const bool authorized = constantTimeEqual(r.header("Authorization"), "Bearer " + token_);
    if (authorized) r.passedTokenCheck();
    if (!authorized && r.path() != "/api/health" && r.path() != "/ws") return writeErr(w, 401, "unauthorized");
#if defined(QUILLON_TEST_KNOBS)
    // A test build only: a request with this header meets a handler that throws, as a fault in
    // any route would, so that a test can read what the page then says.
    if (authorized && !r.header("X-Quillon-Test-Throw").empty()) {
      throw std::runtime_error("a handler that throws, asked for by the test build's header");
    }
#endif
    m->serve(w, r);
  };
  // CORS: on every answer; pre-flight requests end here, for any path and without a token. The
  // engine may keep a pre-flight's answer for two hours (Chromium's own upper bound), so a click
  // that sends the token does not wait for a pre-flight round trip first.
  return [checked](ResponseWriter& w, Request& r) {
    setCORS(w.header());
    if (r.method() == "OPTIONS") {
      w.header().set("Access-Control-Max-Age", "7200");
      return w.writeHeader(204);
    }
    try {
      checked(w, r);
    } catch (...) {
      answerThrow(w, r, std::current_exception());
    }
  };
}

std::vector<std::string> Server::RoutePatterns() {
  Router m;
  routes(m);
  return m.patterns();
}

void Server::routes(Router& m) {
  addRoute(m, this, "GET", "/api/health", &Server::health);
  records.Register(m);
  account.Register(m);
  commerce.Register(m);
  audioOut.Register(m);
  preview.Register(m);
  prelive.Register(m);
  comments.Register(m);
  settings.Register(m);
  voices.Register(m);
  rooms.Register(m);
  dashboard.Register(m);
  live.Register(m);
  drive.Register(m);
  notices.Register(m);
  preferences.Register(m);
  addRoute(m, this, "GET", "/ws", &Server::serveWS);
}

void Server::health(ResponseWriter& w, Request&) { writeJSON(w, statusReply{"ok"}); }

void Server::serveWS(ResponseWriter& w, Request& r) {
  if (!r.hasQuery("token") || !constantTimeEqual(r.query("token"), token_)) return writeErr(w, 401, "unauthorized");
  auto conn = hub->up.upgrade(w, r);
  if (!conn) return;  // the upgrader answered the client
  std::shared_ptr<WsConn> c = std::move(conn).value();
  const WsConn* key = c.get();
  hub->add(c);
  c->start([h = std::weak_ptr<httpapi::hub>(hub), key] {
    if (auto alive = h.lock()) alive->remove(key);
  });
}

}  // namespace httpapi
