#include "httpapi/server.h"

#include "liveloop/loop.h"

#include <tuple>

#include "base/log.h"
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

bool constant_time_equal(std::string_view a, std::string_view b) {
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

void write_json_text(ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  std::string body(json);
  body.push_back('\n');
  (void)w.write(body);
}

void writeErr(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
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

// hub

void hub::run(const base::Context& ctx, liveloop::EventChan& events) {
  for (;;) {
    auto got = events.recv(ctx);
    if (got.status == base::RecvStatus::Timeout) continue;
    if (!got.ok()) return;  // closed or cancelled
    const liveloop::Event& ev = *got.value;
    if (onEvent) {
      try {
        onEvent(ev);
      } catch (...) {
        base::logf("[ws] event hook failed on {:?}: {}", ev.Type, base::exception_text(std::current_exception()));
      }
    }
    try {
      broadcast(ev);
    } catch (...) {
      base::logf("[ws] broadcast of {:?} failed: {}", ev.Type, base::exception_text(std::current_exception()));
    }
  }
}

void hub::broadcast(const liveloop::Event& ev) {
  std::string message = base::json::encode(ev);
  message.push_back('\n');
  std::lock_guard lk(mu);
  for (auto it = clients.begin(); it != clients.end();) {
    if ((*it)->send_text(message)) {
      ++it;
      continue;
    }
    (*it)->close();
    it = clients.erase(it);
  }
}

void hub::add(std::shared_ptr<WsConn> c) {
  std::lock_guard lk(mu);
  clients.insert(std::move(c));
}

void hub::remove(const WsConn* c) {
  std::shared_ptr<WsConn> gone;  // closed after mu is released
  {
    std::lock_guard lk(mu);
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

void hub::close_all() {
  std::set<std::shared_ptr<WsConn>> all;
  {
    std::lock_guard lk(mu);
    all.swap(clients);
  }
  for (auto& c : all) c->close();
}

std::size_t hub::size() {
  std::lock_guard lk(mu);
  return clients.size();
}

// Server

std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                            std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                            std::shared_ptr<audio::Player> player, std::shared_ptr<::home::Manager> home,
                            std::shared_ptr<::home::ModelCache> models,
                            std::shared_ptr<const script::Service> script,
                            std::shared_ptr<tts::Synthesizer> tts) {
  std::unique_ptr<Server> s(new Server());
  s->token = std::move(token);
  s->cfg = std::move(cfg);
  s->store = std::move(store);
  s->loop = std::move(loop);
  s->player = std::move(player);
  s->events = s->loop ? s->loop->Events() : nullptr;
  if (!s->events) s->events = std::make_shared<liveloop::EventChan>(liveloop::kEventBuffer);
  s->home = std::move(home);
  s->models = std::move(models);
  s->script = std::move(script);
  s->tts = std::move(tts);
  s->hub = std::make_shared<httpapi::hub>();
  s->newCloner = [](const std::string& key) -> std::shared_ptr<tts::Cloner> { return tts::NewDashScopeCloner(key); };
  s->newGatewayCloner = [srv = s.get()](const std::string& token) -> std::shared_ptr<tts::Cloner> {
    return tts::NewGatewayCloner(cloudEnrollURL(), srv->cloneDrive(), token);
  };
  // The comment feed sees every event first (the hub's task is joined before the Server goes).
  s->hub->onEvent = [srv = s.get()](const liveloop::Event& ev) { srv->anchorEvent(ev); };
  auto [actx, acancel] = base::with_cancel(base::Context::background());
  s->stopAutoReply_ = acancel;
  s->autoReplyTask_ = std::thread([srv = s.get(), actx = actx] {
    try {
      srv->runAutoReply(actx);
    } catch (...) {
      base::logf("[anchor] auto-reply task failed: {}", base::exception_text(std::current_exception()));
    }
  });
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  s->stopHub_ = cancel;
  s->hubTask_ = std::thread([h = s->hub, ch = s->events, ctx = ctx] {
    try {
      h->run(ctx, *ch);
    } catch (...) {
      base::logf("[ws] event task failed: {}", base::exception_text(std::current_exception()));
    }
  });
  return s;
}

Server::~Server() {
  // Background room work first: it still uses the loop, the store and the script writer.
  autoStop.close();
  roomJobs.close();
  if (stopAutoReply_) stopAutoReply_();
  if (autoReplyTask_.joinable()) autoReplyTask_.join();
  if (stopHub_) stopHub_();
  if (hubTask_.joinable()) hubTask_.join();
  if (hub) hub->close_all();
}

HandlerFunc Server::Handler() {
  auto m = std::make_shared<Router>();
  routes(*m);
  // Token check: every path but health and the WebSocket (which checks its query token). A
  // request with the token tells the connection layer, which bounds the connections without one.
  HandlerFunc checked = [this, m](ResponseWriter& w, Request& r) {
    const bool authorized = constant_time_equal(r.header("Authorization"), "Bearer " + token);
    if (authorized) r.passed_token_check();
    if (!authorized && r.path() != "/api/health" && r.path() != "/ws") return writeErr(w, 401, "unauthorized");
    m->serve(w, r);
  };
  // CORS: on every answer; pre-flight requests end here, for any path and without a token.
  return [checked](ResponseWriter& w, Request& r) {
    setCORS(w.header());
    if (r.method() == "OPTIONS") return w.write_header(204);
    checked(w, r);
  };
}

std::vector<std::string> Server::RoutePatterns() {
  Router m;
  routes(m);
  return m.patterns();
}

void Server::routes(Router& m) {
  using Route = void (Server::*)(ResponseWriter&, Request&);
  auto add = [&](const char* method, const char* pattern, Route route) {
    auto err = m.handle(method, pattern, [this, route](ResponseWriter& w, Request& r) { (this->*route)(w, r); });
    if (err) base::logf("http: route not registered: {}", err);
  };
  add("GET", "/api/health", &Server::health);
  add("GET", "/api/products", &Server::listProducts);
  add("POST", "/api/products", &Server::createProduct);
  add("PUT", "/api/products/{id}", &Server::putProduct);
  add("DELETE", "/api/products/{id}", &Server::deleteProduct);
  add("GET", "/api/rules", &Server::listRules);
  add("POST", "/api/rules", &Server::createRule);
  add("PUT", "/api/rules/{id}", &Server::putRule);
  add("DELETE", "/api/rules/{id}", &Server::deleteRule);
  add("GET", "/api/home/status", &Server::homeStatus);
  add("POST", "/api/home/login", &Server::homeLogin);
  add("POST", "/api/home/sms", &Server::homeSms);
  add("POST", "/api/home/register", &Server::homeRegister);
  add("POST", "/api/home/logout", &Server::homeLogout);
  add("GET", "/api/home/account", &Server::homeAccount);
  add("GET", "/api/models", &Server::listModels);
  add("POST", "/api/buyin/capture", &Server::buyinCapture);
  add("POST", "/api/buyin/heartbeat", &Server::buyinHeartbeat);
  add("GET", "/api/buyin/captures", &Server::buyinCaptures);
  add("GET", "/api/buyin/status", &Server::buyinStatus);
  add("DELETE", "/api/buyin/products", &Server::buyinPurge);
  add("GET", "/api/audio/setup", &Server::handleAudioSetup);
  add("POST", "/api/audio/test", &Server::handleAudioTest);
  add("POST", "/api/audio/permission/request", &Server::handleAudioPermissionRequest);
  add("POST", "/api/script/generate", &Server::handleScriptGenerate);
  add("POST", "/api/tts/preview", &Server::handleTTSPreview);
  add("POST", "/api/rooms/{id}/preflight", &Server::handlePreflight);
  add("POST", "/api/anchor/heartbeat", &Server::anchorHeartbeat);
  add("POST", "/api/anchor/comments", &Server::anchorComments);
  add("GET", "/api/anchor/status", &Server::anchorStatus);
  add("PUT", "/api/anchor/settings", &Server::anchorSettings);
  add("POST", "/api/anchor/reply", &Server::anchorReply);
  add("GET", "/api/anchor/samples", &Server::anchorSamples);
  add("GET", "/api/config", &Server::getConfig);
  add("PUT", "/api/config", &Server::putConfig);
  add("GET", "/api/tts/options", &Server::ttsOptions);
  add("GET", "/api/audio/devices", &Server::audioDevices);
  add("POST", "/api/interaction", &Server::postInteraction);
  add("GET", "/api/voices", &Server::listVoices);
  add("POST", "/api/voices", &Server::createVoice);
  add("PUT", "/api/voices/{id}", &Server::updateVoice);
  add("DELETE", "/api/voices/{id}", &Server::deleteVoice);
  registerRooms(m);
  registerCloudRoutes(m);
  add("GET", "/ws", &Server::serveWS);
}

void Server::health(ResponseWriter& w, Request&) { writeJSON(w, statusReply{"ok"}); }

void Server::serveWS(ResponseWriter& w, Request& r) {
  if (!r.has_query("token") || !constant_time_equal(r.query("token"), token)) return writeErr(w, 401, "unauthorized");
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
