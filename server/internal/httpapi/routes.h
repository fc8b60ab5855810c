// The route groups of the local API. Each group holds only the collaborators its routes use and
// registers its routes with Register; Server lists the groups in the order their routes are
// registered. A group's fields are set when the Server is made (tests replace some before
// serving) and only read while serving; each group's own lock or task group, where it has one,
// is described beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time_source.h"
#include "httpapi/prelive_routes.h"
#include "httpapi/resume.h"
#include "httpapi/room_tasks.h"
#include "httpserver/net.h"
#include "httpserver/router.h"

namespace audio {
class Player;
}
namespace buyin {
class CaptureBuffer;
}
namespace cloud {
class Client;
class Cache;
}  // namespace cloud
namespace config {
class Store;
class PreferenceStore;
}  // namespace config
namespace feed {
class AnchorFeed;
class AutoReplier;
}  // namespace feed
namespace home {
class Manager;
class ModelCache;
}  // namespace home
namespace liveloop {
class Loop;
}
namespace script {
class Writer;
}
namespace store {
class Store;
}
namespace tts {
class Synthesizer;
class Cloner;
class SpeechCache;
class VoiceIndex;
}  // namespace tts

namespace httpapi {

class Notices;

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Router;

// Registers route, a member function of group, for the method and pattern; a pattern the router
// refuses is logged.
template <class G>
void addRoute(Router& m, G* group, const char* method, const char* pattern, void (G::*route)(ResponseWriter&, Request&)) {
  auto err = m.handle(method, pattern, [group, route](ResponseWriter& w, Request& r) { (group->*route)(w, r); });
  if (err) base::logf("http: route not registered: {}", err);
}

// Products and host rules (records.cpp).
struct RecordRoutes {
  std::shared_ptr<store::Store> store;

  void Register(Router& m);
  void listProducts(ResponseWriter& w, Request& r);
  void createProduct(ResponseWriter& w, Request& r);
  void putProduct(ResponseWriter& w, Request& r);
  void deleteProduct(ResponseWriter& w, Request& r);
  void listRules(ResponseWriter& w, Request& r);
  void createRule(ResponseWriter& w, Request& r);
  void putRule(ResponseWriter& w, Request& r);
  void deleteRule(ResponseWriter& w, Request& r);
};

// The account session and the model catalogue (home_routes.cpp).
struct HomeRoutes {
  std::shared_ptr<::home::Manager> home;
  std::shared_ptr<::home::ModelCache> models;
  std::shared_ptr<::cloud::Client> cloud;      // the drive client (Server::SetCloud)
  std::shared_ptr<::cloud::Cache> cloudCache;  // its download cache (Server::SetCloud)
  // The live loop, whose room a sign-out stops; may be null.
  std::shared_ptr<liveloop::Loop> loop;
  // The automatic resume, which a sign-out ends for the rest of this server's life; may be null.
  autoResumer* resume = nullptr;
  // How long a sign-out waits for that stop before it signs out all the same (tests shorten it).
  base::Duration signOutStopWait = std::chrono::seconds(5);
  // The stops that outlast their sign-out's wait; last, so that they end first.
  base::TaskGroup signOutStops{"home"};

  void Register(Router& m);
  void homeStatus(ResponseWriter& w, Request& r);
  void homeLogin(ResponseWriter& w, Request& r);
  void homeSms(ResponseWriter& w, Request& r);
  void homeRegister(ResponseWriter& w, Request& r);
  void homeLogout(ResponseWriter& w, Request& r);
  void homeAccount(ResponseWriter& w, Request& r);
  void listModels(ResponseWriter& w, Request& r);
  void stopForSignOut();
};

// The commerce capture (buyin_routes.cpp).
struct BuyinRoutes {
  std::shared_ptr<store::Store> store;
  // Empty at start, lives as long as the process.
  std::shared_ptr<buyin::CaptureBuffer> captures;

  void Register(Router& m);
  void buyinCapture(ResponseWriter& w, Request& r);
  void buyinHeartbeat(ResponseWriter& w, Request& r);
  void buyinCaptures(ResponseWriter& w, Request& r);
  void buyinStatus(ResponseWriter& w, Request& r);
  void buyinPurge(ResponseWriter& w, Request& r);
};

// The output set-up, test tone and microphone permission (audio_routes.cpp).
struct AudioRoutes {
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<audio::Player> player;

  void Register(Router& m);
  void handleAudioSetup(ResponseWriter& w, Request& r);
  void handleAudioTest(ResponseWriter& w, Request& r);
  void handleAudioPermissionRequest(ResponseWriter& w, Request& r);
};

// The script preview and the speech audition (preview_routes.cpp).
struct PreviewRoutes {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<audio::Player> player;
  std::shared_ptr<const script::Writer> script;
  std::shared_ptr<tts::Synthesizer> tts;

  void Register(Router& m);
  void handleScriptGenerate(ResponseWriter& w, Request& r);
  void handleTTSPreview(ResponseWriter& w, Request& r);
};

// The comment feed's routes (anchor_routes.cpp); the auto-reply task hands items to the loop.
struct FeedRoutes {
  std::shared_ptr<feed::AnchorFeed> anchor;  // lives as long as the process
  feed::AutoReplier* replier = nullptr;      // the Server's; outlives serving
  // Counts the comments taken in while live and keeps the settings a resume needs; may be null.
  std::shared_ptr<liveloop::Loop> loop;

  void Register(Router& m);
  void anchorHeartbeat(ResponseWriter& w, Request& r);
  void anchorComments(ResponseWriter& w, Request& r);
  void anchorStatus(ResponseWriter& w, Request& r);
  void anchorSettings(ResponseWriter& w, Request& r);
  void anchorReply(ResponseWriter& w, Request& r);
  void anchorSamples(ResponseWriter& w, Request& r);
};

// The start-up notices (notice_routes.cpp).
struct NoticeRoutes {
  std::shared_ptr<Notices> notices;  // main's; none in most tests

  void Register(Router& m);
  void listNotices(ResponseWriter& w, Request& r);
  void dismissNotice(ResponseWriter& w, Request& r);
};

// This machine's preferences, and the two caches they bound with their clearing
// (preference_routes.cpp).
struct PreferenceRoutes {
  std::shared_ptr<config::PreferenceStore> prefs;  // main's; none in most tests
  std::shared_ptr<tts::SpeechCache> speechCache;   // main's; none in most tests
  std::shared_ptr<::cloud::Cache> driveCache;      // the drive's download cache (Server::SetCloud)

  void Register(Router& m);
  void getPreferences(ResponseWriter& w, Request& r);
  void putPreferences(ResponseWriter& w, Request& r);
  void getCache(ResponseWriter& w, Request& r);
  void clearCache(ResponseWriter& w, Request& r);
};

// Settings, output devices, interactions and speech options (config_routes.cpp).
struct ConfigRoutes {
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<liveloop::Loop> loop;
  std::shared_ptr<audio::Player> player;
  std::shared_ptr<::home::Manager> home;
  std::shared_ptr<tts::Synthesizer> tts;
  // Whether cloning goes through the account's model gateway while signed in
  // (config::Services::CloudVoiceClone).
  bool cloudVoiceClone = true;

  void Register(Router& m);
  void getConfig(ResponseWriter& w, Request& r);
  void putConfig(ResponseWriter& w, Request& r);
  void audioDevices(ResponseWriter& w, Request& r);
  void postInteraction(ResponseWriter& w, Request& r);
  void ttsOptions(ResponseWriter& w, Request& r);
};

// Cloned voices: list, create, rename or annotate, delete (voice_routes.cpp).
struct VoiceRoutes {
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<::home::Manager> home;
  std::shared_ptr<tts::Synthesizer> tts;
  std::shared_ptr<::cloud::Client> cloud;  // the drive client (Server::SetCloud)
  // The speech adapter's index of cloned voices, filled again from the store after every voice
  // added or removed here; none: nothing to refresh.
  std::shared_ptr<tts::VoiceIndex> voiceIndex;
  // The cloner factories: DashScope with a key, the model gateway with the session's token. The
  // Server sets the real ones; tests replace them.
  std::function<std::shared_ptr<tts::Cloner>(const std::string& key)> newCloner;
  std::function<std::shared_ptr<tts::Cloner>(const std::string& token)> newGatewayCloner;
  // Whether a new voice is cloned through the account's model gateway while signed in
  // (config::Services::CloudVoiceClone); otherwise with the DashScope key of the settings.
  bool cloudVoiceClone = true;

  void Register(Router& m);
  void listVoices(ResponseWriter& w, Request& r);
  void createVoice(ResponseWriter& w, Request& r);
  void updateVoice(ResponseWriter& w, Request& r);
  void deleteVoice(ResponseWriter& w, Request& r);
  // The drive client the gateway cloner hosts samples with: the server's when it has one,
  // otherwise a new client for the account service of the session manager.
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
  // The index filled again from the store (a failed read is logged; the index stays as it was).
  void refreshIndex() const;
};

// What the room helpers of rooms.h read: the records and the live loop.
struct roomBase {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<liveloop::Loop> loop;
};

// Rooms and room scripts (rooms_routes.cpp).
struct RoomRoutes : roomBase {
  std::shared_ptr<const script::Writer> script;
  roomTimings roomTiming;
  // Room script generation jobs: the rooms that have one running, guarded by genMu (held to
  // claim or release a room, and through a room's deletion; never while a job runs).
  base::Mutex genMu;
  std::set<std::string> generating GUARDED_BY(genMu);
  // The generation jobs' tasks; last, so they end before what they use goes.
  base::TaskGroup roomJobs{"rooms"};

  void Register(Router& m);
  void listRooms(ResponseWriter& w, Request& r);
  void createRoom(ResponseWriter& w, Request& r);
  void getRoom(ResponseWriter& w, Request& r);
  void updateRoom(ResponseWriter& w, Request& r);
  void deleteRoom(ResponseWriter& w, Request& r);
  void setRoomProducts(ResponseWriter& w, Request& r);
  void getRoomScripts(ResponseWriter& w, Request& r);
  void setRoomScript(ResponseWriter& w, Request& r);
  void generateRoomScripts(ResponseWriter& w, Request& r);
};

// A room's sessions, the schedule and the dashboard (dashboard_routes.cpp).
struct DashboardRoutes : roomBase {
  std::shared_ptr<::home::Manager> home;

  void Register(Router& m);
  void roomSessions(ResponseWriter& w, Request& r);
  void roomBroadcastList(ResponseWriter& w, Request& r);
  void sessionRecord(ResponseWriter& w, Request& r);
  void schedule(ResponseWriter& w, Request& r);
  void dashboard(ResponseWriter& w, Request& r);
};

// Go-live control and the automatic stop (live_routes.cpp), the automatic resume
// (resume_routes.cpp).
struct LiveRoutes : roomBase {
  std::shared_ptr<config::Store> cfg;
  // The comment answers' settings, kept with a start and given back to a resumed one; may be null.
  std::shared_ptr<feed::AnchorFeed> anchor;
  roomTimings roomTiming;
  autoResumer resume;
  // The automatic stop of the live room; last, so it ends before what it uses goes.
  autoStopper autoStop;

  void Register(Router& m);
  void startRoom(ResponseWriter& w, Request& r);
  void stopRoom(ResponseWriter& w, Request& r);
  void liveFocus(ResponseWriter& w, Request& r);
  void livePause(ResponseWriter& w, Request& r);
  void liveResume(ResponseWriter& w, Request& r);
  void liveCurrent(ResponseWriter& w, Request& r);
  void liveAutoStop(ResponseWriter& w, Request& r);
  void autoResumeState(ResponseWriter& w, Request& r);
  void autoResumeStart(ResponseWriter& w, Request& r);
};

// The checks before a room goes live (prelive_routes.cpp).
struct PreliveRoutes : roomBase {
  std::shared_ptr<audio::Player> player;
  std::shared_ptr<::home::Manager> home;
  std::shared_ptr<tts::Synthesizer> tts;
  std::shared_ptr<feed::AnchorFeed> anchor;
  // The checks' time limits (production values by default; tests shorten them) and the clock
  // of the test sentence's time of day (the system's by default).
  preflightTimings timing;
  base::TimeSource clock;
  // The checks' test syntheses, which may outlive their request; last, so they end first.
  base::TaskGroup preflightTasks{"rooms"};

  void Register(Router& m);
  void handlePreflight(ResponseWriter& w, Request& r);
};

// The cloud drive and storage (drive_routes.cpp).
struct DriveRoutes {
  std::shared_ptr<::home::Manager> home;
  std::shared_ptr<::cloud::Client> cloud;      // Server::SetCloud
  std::shared_ptr<::cloud::Cache> cloudCache;  // Server::SetCloud
  // Opens a download address in the browser; SetCloud sets the system's when none is set.
  std::function<base::Error(const std::string& url)> openURL;
  // The largest file an upload takes (5 GiB); tests lower it.
  std::uint64_t cloudUploadLimit = 5368709120;

  void Register(Router& m);
  // The account token for a drive call into token; false after answering 503 (no drive) or
  // 401 (no account session).
  bool cloudToken(ResponseWriter& w, std::string& token);
};

}  // namespace httpapi
