// The local HTTP API: the Server every route handler works on, its request handler (CORS, token
// check, routes), the JSON reply helpers and the WebSocket hub that carries live events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "httpapi/anchor.h"
#include "httpapi/capture.h"
#include "httpapi/room_tasks.h"
#include "httpapi/net.h"
#include "httpapi/router.h"
#include "liveloop/event.h"

namespace audio {
class Player;
}
namespace config {
class Store;
}
namespace liveloop {
class Loop;
}
namespace script {
class Service;
}
namespace tts {
class Synthesizer;
class Cloner;
}
namespace store {
class Store;
}
namespace home {
class Manager;
class ModelCache;
}  // namespace home
namespace cloud {
class Client;
class Cache;
}  // namespace cloud

namespace httpapi {

// The WebSocket hub: every live event goes to every connected page as one text message.
class hub {
 public:
  std::mutex mu;                              // guards clients; held for a whole broadcast
  std::set<std::shared_ptr<WsConn>> clients;  // the open WebSocket connections
  Upgrader up;                                // accepts every origin; server defaults otherwise
  // Sees every event before any client does. Set it before events flow.
  std::function<void(const liveloop::Event&)> onEvent;

  // For each event of the channel, in order: onEvent, then broadcast. Ends when the channel is
  // closed or ctx ends.
  void run(const base::Context& ctx, liveloop::EventChan& events);
  // Writes the event to every client as one text message (JSON and a newline). A client whose
  // write fails, or whose send queue is full, is closed and dropped; the others still get it.
  void broadcast(const liveloop::Event& ev);

  void add(std::shared_ptr<WsConn> c);
  // Removing a connection that is already gone does nothing.
  void remove(const WsConn* c);
  void close_all();
  std::size_t size();
};

// The frame of the local API. Fields are read-only after New; route handlers (member functions,
// added by the route files of this package) use them.
class Server {
 public:
  // Stops the event task, closes the hub's clients. Serving must have ended before.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler: the route table, wrapped in the token check, wrapped in the CORS
  // layer. The Server must outlive serving.
  HandlerFunc Handler();

  // Routes.
  void health(ResponseWriter& w, Request& r);
  void serveWS(ResponseWriter& w, Request& r);
  void listProducts(ResponseWriter& w, Request& r);
  void createProduct(ResponseWriter& w, Request& r);
  void putProduct(ResponseWriter& w, Request& r);
  void deleteProduct(ResponseWriter& w, Request& r);
  void listRules(ResponseWriter& w, Request& r);
  void createRule(ResponseWriter& w, Request& r);
  void putRule(ResponseWriter& w, Request& r);
  void deleteRule(ResponseWriter& w, Request& r);
  void homeStatus(ResponseWriter& w, Request& r);
  void homeLogin(ResponseWriter& w, Request& r);
  void homeSms(ResponseWriter& w, Request& r);
  void homeRegister(ResponseWriter& w, Request& r);
  void homeLogout(ResponseWriter& w, Request& r);
  void homeAccount(ResponseWriter& w, Request& r);
  void listModels(ResponseWriter& w, Request& r);
  void buyinCapture(ResponseWriter& w, Request& r);
  void buyinHeartbeat(ResponseWriter& w, Request& r);
  void buyinCaptures(ResponseWriter& w, Request& r);
  void buyinStatus(ResponseWriter& w, Request& r);
  void buyinPurge(ResponseWriter& w, Request& r);
  void handleAudioSetup(ResponseWriter& w, Request& r);
  void handleAudioTest(ResponseWriter& w, Request& r);
  void handleAudioPermissionRequest(ResponseWriter& w, Request& r);
  void handleScriptGenerate(ResponseWriter& w, Request& r);
  void handleTTSPreview(ResponseWriter& w, Request& r);
  // The checks before a room goes live (prelive_routes.cpp).
  void handlePreflight(ResponseWriter& w, Request& r);
  // The comment feed (anchor_routes.cpp): its routes, its hook on the live events, the
  // auto-reply task and one pick.
  void anchorHeartbeat(ResponseWriter& w, Request& r);
  void anchorComments(ResponseWriter& w, Request& r);
  void anchorStatus(ResponseWriter& w, Request& r);
  void anchorSettings(ResponseWriter& w, Request& r);
  void anchorReply(ResponseWriter& w, Request& r);
  void anchorSamples(ResponseWriter& w, Request& r);
  void anchorEvent(const liveloop::Event& ev);
  void runAutoReply(const base::Context& ctx);
  // One pick while the live loop is "running"; the item goes to the loop's interaction queue.
  void autoReplyOnce(feedTime now);
  void handOff(const LiveComment& item);
  // Rooms and room scripts, go-live control, dashboard and schedule (rooms_routes.cpp,
  // live_routes.cpp, dashboard_routes.cpp), registered by registerRooms.
  void registerRooms(Router& m);
  void listRooms(ResponseWriter& w, Request& r);
  void createRoom(ResponseWriter& w, Request& r);
  void getRoom(ResponseWriter& w, Request& r);
  void updateRoom(ResponseWriter& w, Request& r);
  void deleteRoom(ResponseWriter& w, Request& r);
  void setRoomProducts(ResponseWriter& w, Request& r);
  void getRoomScripts(ResponseWriter& w, Request& r);
  void setRoomScript(ResponseWriter& w, Request& r);
  void generateRoomScripts(ResponseWriter& w, Request& r);
  void roomSessions(ResponseWriter& w, Request& r);
  void schedule(ResponseWriter& w, Request& r);
  void dashboard(ResponseWriter& w, Request& r);
  void startRoom(ResponseWriter& w, Request& r);
  void stopRoom(ResponseWriter& w, Request& r);
  void liveFocus(ResponseWriter& w, Request& r);
  void livePause(ResponseWriter& w, Request& r);
  void liveResume(ResponseWriter& w, Request& r);
  void liveCurrent(ResponseWriter& w, Request& r);
  void liveAutoStop(ResponseWriter& w, Request& r);
  // Settings, output devices, interactions, speech options (config_routes.cpp).
  void getConfig(ResponseWriter& w, Request& r);
  void putConfig(ResponseWriter& w, Request& r);
  void audioDevices(ResponseWriter& w, Request& r);
  void postInteraction(ResponseWriter& w, Request& r);
  void ttsOptions(ResponseWriter& w, Request& r);
  // Cloned voices (voice_routes.cpp): list, create, rename or annotate, delete.
  void listVoices(ResponseWriter& w, Request& r);
  void createVoice(ResponseWriter& w, Request& r);
  void updateVoice(ResponseWriter& w, Request& r);
  void deleteVoice(ResponseWriter& w, Request& r);
  // The drive client the gateway cloner hosts samples with: the server's when it has one,
  // otherwise a new client for the account service.
  std::shared_ptr<const ::cloud::Client> cloneDrive() const;
  // The cloner for a new voice and its provider ("cloud" or "dashscope"); ErrNoAPIKey when
  // there is none.
  struct pickedCloner {
    std::shared_ptr<tts::Cloner> cloner;
    std::string provider;
  };
  base::Result<pickedCloner> pickCloner() const;
  // The cloner that can delete a voice of the provider; null when there is none.
  std::shared_ptr<tts::Cloner> clonerForProvider(const std::string& provider) const;

  // Attaches the cloud drive client and its download cache; sets the browser opener to the
  // system's when none is set yet. Called once, before serving.
  void SetCloud(std::shared_ptr<::cloud::Client> client, std::shared_ptr<::cloud::Cache> cache);
  // The cloud drive and storage routes (drive_routes.cpp).
  void registerCloudRoutes(Router& m);
  // The account token for a drive call into token; false after answering 503 (no drive) or
  // 401 (no account session).
  bool cloudToken(ResponseWriter& w, std::string& token);

  // Fields, in this order as they come. Later collaborators (anchor, genMu/generating,
  // newCloner, newGatewayCloner) take their places here as they are built.
  std::string token;                     // the access token: token check, WebSocket query token
  std::shared_ptr<config::Store> cfg;    // the settings store
  std::shared_ptr<store::Store> store;   // every record route
  std::shared_ptr<liveloop::Loop> loop;  // the live loop: go-live control, interactions, events
  std::shared_ptr<audio::Player> player;  // the one shared player: audio routes, tests, auditions
  std::shared_ptr<liveloop::EventChan> events;  // the live loop's event channel (the hub's source)
  std::shared_ptr<::home::Manager> home;        // the account session: account routes, cloud calls
  std::shared_ptr<::home::ModelCache> models;   // the model catalogue route
  std::shared_ptr<const script::Service> script;  // room script jobs, previews
  std::shared_ptr<tts::Synthesizer> tts;          // pre-live speech check, speech audition
  // Commerce capture routes; empty at start, lives as long as the process.
  std::shared_ptr<captureBuffer> captures = std::make_shared<captureBuffer>();
  // The comment feed; lives as long as the process. Tests change its clocks with setClock.
  const std::shared_ptr<anchorFeed> anchor = std::make_shared<anchorFeed>();
  std::shared_ptr<httpapi::hub> hub;     // "/ws" and the event task
  std::shared_ptr<::cloud::Client> cloud;       // the drive client (SetCloud)
  std::shared_ptr<::cloud::Cache> cloudCache;   // the drive's download cache (SetCloud)
  // Opens a download address in the browser; SetCloud sets the system's when none is set.
  std::function<base::Error(const std::string& url)> openURL;
  // The largest file an upload takes (5 GiB); tests lower it.
  std::uint64_t cloudUploadLimit = 5368709120;
  // Room script generation jobs: the rooms that have one running, guarded by genMu.
  std::mutex genMu;
  std::set<std::string> generating;
  // Timings of the room routes (job limits, the automatic stop's wait); production by default.
  roomTimings roomTiming;
  // The automatic stop of the live room and the generation jobs' threads. Declared after every
  // collaborator they use; the destructor ends both first.
  autoStopper autoStop;
  taskGroup roomJobs;
  // The pre-live checks' test syntheses, which may outlive their request.
  taskGroup preflightTasks;
  // The cloner factories of the voice routes: DashScope with a key, the model gateway with the
  // session's token. New sets the real ones; tests replace them.
  std::function<std::shared_ptr<tts::Cloner>(const std::string& key)> newCloner;
  std::function<std::shared_ptr<tts::Cloner>(const std::string& token)> newGatewayCloner;

  // "METHOD PATTERN" of every route the handler serves, in the order registered.
  std::vector<std::string> RoutePatterns();

 private:
  friend std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                                     std::shared_ptr<audio::Player> player,
                                     std::shared_ptr<::home::Manager> home,
                                     std::shared_ptr<::home::ModelCache> models,
                                     std::shared_ptr<const script::Service> script,
                                     std::shared_ptr<tts::Synthesizer> tts);
  Server() = default;
  // The one place where routes are registered.
  void routes(Router& m);

  base::CancelFunc stopHub_;
  std::thread hubTask_;
  base::CancelFunc stopAutoReply_;
  std::thread autoReplyTask_;
};

// Builds the Server and starts the hub's event task over the loop's event channel (a channel of
// its own when there is no loop). Cannot fail.
std::unique_ptr<Server> New(std::string token, std::shared_ptr<config::Store> cfg,
                            std::shared_ptr<store::Store> store, std::shared_ptr<liveloop::Loop> loop,
                            std::shared_ptr<audio::Player> player, std::shared_ptr<::home::Manager> home,
                            std::shared_ptr<::home::ModelCache> models,
                            std::shared_ptr<const script::Service> script,
                            std::shared_ptr<tts::Synthesizer> tts);

// The address of the gateway's voice-cloning jobs: QUILLON_CLOUD_ENROLL_URL (trimmed) when set,
// otherwise the model gateway's base followed by "/voice-cloning/jobs".
std::string cloudEnrollURL();

// Whether a equals b, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// The CORS headers every answer carries.
void setCORS(Headers& h);

// Replies status 200 with v as JSON and a newline ("Content-Type: application/json"). A handler
// that answers another status writes it first (and sets the Content-Type itself); the headers
// cannot change after that. Failures to encode or write are ignored.
template <class T>
void writeJSON(ResponseWriter& w, const T& v);

// Replies status with the envelope {"error": text} and a newline.
void writeErr(ResponseWriter& w, int status, const base::Error& err);
void writeErr(ResponseWriter& w, int status, std::string_view text);

// Reads one JSON value of the body into target. Keys match fields exactly first, else without
// regard to case; unknown keys are ignored; missing keys leave fields as they were; nothing after
// the first value is read. An empty body, malformed JSON or a wrong type answers 400 with the
// reader's error text; then false.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target);

// Implementation.

void write_json_text(ResponseWriter& w, std::string_view json);

template <class T>
void writeJSON(ResponseWriter& w, const T& v) {
  std::string text;
  try {
    text = base::json::marshal(v);
  } catch (...) {
    return;
  }
  write_json_text(w, text);
}

template <class T>
bool decode(ResponseWriter& w, Request& r, T& target) {
  auto body = r.body();
  if (!body) {
    writeErr(w, 400, body.error());
    return false;
  }
  if (auto err = base::json::decode_first(*body, target)) {
    writeErr(w, 400, err);
    return false;
  }
  return true;
}

}  // namespace httpapi
