// The local HTTP API: the Server that holds the route groups (routes.h), its request handler
// (CORS, token check, routes), the JSON reply helpers and the WebSocket hub that carries live
// events.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/text.h"
#include "config/services.h"
#include "httpapi/routes.h"
#include "httpserver/net.h"
#include "httpserver/router.h"
#include "liveloop/event.h"

namespace liveloop {
struct CommentSource;
}

namespace httpapi {

// The names of the HTTP layer that every route works with.
using httpserver::HandlerFunc;
using httpserver::Headers;
using httpserver::Upgrader;
using httpserver::WsConn;

// The WebSocket hub: every live event goes to every connected page as one text message.
//
// Threads: run is the Server's event task; add, remove and size come from request threads and
// the connections' close callbacks. mu guards clients and is held for a whole broadcast (so
// every page gets the events in one order); a connection is closed only after mu is let go,
// except one whose write failed during a broadcast.
class hub {
 public:
  base::Mutex mu;
  std::set<std::shared_ptr<WsConn>> clients GUARDED_BY(mu);  // the open WebSocket connections
  Upgrader up;  // accepts every origin; server defaults otherwise

  // Broadcasts each event of the channel, in order. Ends when the channel is closed or ctx ends.
  void run(const base::Context& ctx, liveloop::EventChan& events) EXCLUDES(mu);
  // Writes the event to every client as one text message (JSON and a newline). A client whose
  // write fails, or whose send queue is full, is closed and dropped; the others still get it.
  void broadcast(const liveloop::Event& ev) EXCLUDES(mu);

  void add(std::shared_ptr<WsConn> c) EXCLUDES(mu);
  // Removing a connection that is already gone does nothing.
  void remove(const WsConn* c) EXCLUDES(mu);
  void closeAll() EXCLUDES(mu);
  std::size_t size() EXCLUDES(mu);
};

// The frame of the local API: the route groups, the WebSocket hub with its event task, and the
// comment feed's auto-reply task. Made by New; the groups' fields are read-only once serving.
//
// Lifetimes: the destructor ends the background work first (the automatic stop, the generation
// jobs, the auto-reply task, the hub's task), then the groups go in reverse order, each ending
// its own tasks before its collaborators.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler: the route table, wrapped in the token check, wrapped in the CORS
  // layer. The Server must outlive serving.
  HandlerFunc Handler();
  // "METHOD PATTERN" of every route the handler serves, in the order registered.
  std::vector<std::string> RoutePatterns();

  // Attaches the cloud drive client and its download cache to the groups that use them; sets
  // the browser opener to the system's when none is set yet. Called once, before serving.
  void SetCloud(std::shared_ptr<::cloud::Client> client, std::shared_ptr<::cloud::Cache> cache);

  // "/ws" and the event task.
  const std::shared_ptr<httpapi::hub> hub = std::make_shared<httpapi::hub>();

  // The route groups, in the order their routes are registered.
  RecordRoutes records;
  HomeRoutes account;
  BuyinRoutes commerce;
  AudioRoutes audioOut;
  PreviewRoutes preview;
  PreliveRoutes prelive;
  FeedRoutes comments;
  ConfigRoutes settings;
  VoiceRoutes voices;
  RoomRoutes rooms;
  DashboardRoutes dashboard;
  LiveRoutes live;
  DriveRoutes drive;
  NoticeRoutes notices;
  PreferenceRoutes preferences;

 private:
  friend std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                                     std::shared_ptr<audio::Player> player,
                                     std::shared_ptr<::home::Manager> home,
                                     std::shared_ptr<::home::ModelCache> models,
                                     std::shared_ptr<const script::Writer> script,
                                     std::shared_ptr<tts::Synthesizer> tts, const config::Services& services);
  Server() = default;
  // Every route, in order: health, each group's, the WebSocket.
  void routes(Router& m);
  void health(ResponseWriter& w, Request& r);
  void serveWS(ResponseWriter& w, Request& r);

  std::string token_;  // the access token: token check, WebSocket query token
  std::shared_ptr<liveloop::EventChan> events_;  // the live loop's event channel (the hub's source)
  std::unique_ptr<feed::AutoReplier> replier_;   // the comment feed's auto-reply task
  // The hub's event task; last, so that it ends before what it reads goes.
  base::TaskGroup tasks_{"ws"};
};

// Builds the Server and starts the hub's event task over the loop's event channel (a channel of
// its own when there is no loop). services: the outside addresses and switches main read (the
// voice cloners', the cloud-cloning switch, the anchor dashboard's origin); the defaults unless
// given. Cannot fail.
std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                            std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                            std::shared_ptr<audio::Player> player, std::shared_ptr<::home::Manager> home,
                            std::shared_ptr<::home::ModelCache> models,
                            std::shared_ptr<const script::Writer> script,
                            std::shared_ptr<tts::Synthesizer> tts, const config::Services& services = {});

// Whether comments are wanted (capture on), what keeps the comment source from delivering them
// ("" when nothing does: the dashboard window not open, not signed in, its comment panel not
// found) and when it last could.
liveloop::CommentSource commentSource(feed::AnchorFeed& feed);

// Whether a equals b, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The CORS headers every answer carries.
void setCORS(Headers& h);

// Replies status 200 with v as JSON and a newline ("Content-Type: application/json"). A handler
// that answers another status writes it first (and sets the Content-Type itself); the headers
// cannot change after that. Failures to encode or write are ignored.
template <class T>
void writeJSON(ResponseWriter& w, const T& v);

// Replies status (201, 202, …) with v as JSON and a newline.
template <class T>
void writeStatusJSON(ResponseWriter& w, int status, const T& v);

// Replies status with the envelope {"error": text} and a newline.
void writeErr(ResponseWriter& w, int status, const base::Error& err);
void writeErr(ResponseWriter& w, int status, std::string_view text);

// Reads one JSON value of the body into target. Keys match fields exactly first, else without
// regard to case; unknown keys are ignored; missing keys leave fields as they were; nothing after
// the first value is read. An empty body, malformed JSON or a wrong type answers 400 in Chinese
// (the reader's error text goes to the log); then false.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target);

// As decode, for a body that may be absent or blank (then target stays as it is and the answer
// is true); otherwise it must be one complete JSON value of the target's type.
template <class T>
bool decodeOptional(ResponseWriter& w, Request& r, T& target);

// The 400 of decode for a body that could not be read (read) or held no fitting JSON value (why).
void refuseBody(ResponseWriter& w, Request& r, const base::Error& why, bool read);

// Implementation.

void writeJSONText(ResponseWriter& w, std::string_view json);

template <class T>
void writeJSON(ResponseWriter& w, const T& v) {
  std::string text;
  try {
    text = base::json::marshal(v);
  } catch (...) {
    return;
  }
  writeJSONText(w, text);
}

template <class T>
void writeStatusJSON(ResponseWriter& w, int status, const T& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  writeJSON(w, v);
}

template <class T>
bool decode(ResponseWriter& w, Request& r, T& target) {
  auto body = r.body();
  if (!body) {
    refuseBody(w, r, body.error(), false);
    return false;
  }
  if (auto err = base::json::decode_first(*body, target)) {
    refuseBody(w, r, err, true);
    return false;
  }
  return true;
}

template <class T>
bool decodeOptional(ResponseWriter& w, Request& r, T& target) {
  auto body = r.body();
  if (!body) {
    refuseBody(w, r, body.error(), false);
    return false;
  }
  if (base::trim_space(*body).empty()) return true;
  if (auto err = base::json::decode(*body, target)) {
    refuseBody(w, r, err, true);
    return false;
  }
  return true;
}

}  // namespace httpapi
