// The audio set-up routes over a scripted player.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/device_player.h"
#include "audio/player.h"
#include "audio/tone.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "httpapi/server.h"
#include "testlib/process.h"

namespace httpapi {
namespace audio_routes_test {

// Sends requests straight into the server's handler, with no socket, and checks the replies
// together with what the player was told to do. Three of the tests build a rig with a scripted
// player and a config store in a temporary directory; the fourth wires the server to the real
// device player, whose output SDL writes to a file. In the rig a request passes through one helper
// that adds the bearer token and body length, and comes back as a recorded response. A test sets
// the device list or list error before the request that should see it, and reads the selected and
// queued lists afterwards.
const char* const kToken = "tok";

// Lists fixed devices; records what it was asked to do.
class ScriptedPlayer final : public audio::Player {
 public:
  std::vector<audio::Device> devices;
  // While this holds an error, Devices() fails with it and the device list is not looked at.
  base::Error listError;
  // Held while selected and queued are appended to. The devices and listError are read without it,
  // so tests change them between requests.
  std::mutex mu;
  std::vector<std::string> selected;
  std::vector<std::pair<std::string, audio::Priority>> queued;

  base::Error Clear() override { return {}; }
  std::vector<types::AudioRef> ClearAll() override { return {}; }
  base::Result<std::vector<audio::Device>> Devices() override {
    if (listError) return listError;
    return devices;
  }
  // Accepts everything and keeps only the text and priority, which is what the chime test
  // compares.
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override {
    std::lock_guard lk(mu);
    queued.emplace_back(ref.Text, p);
    return {};
  }
  // There is no channel here, so the end of a tone cannot be awaited on this player; the disk
  // driver test does that with the real one.
  std::shared_ptr<audio::EventChan> Events() override { return nullptr; }
  int QueueLen() override { return 0; }
  // An id must be in the device list to be recorded. An unknown one, the empty id included, leaves
  // selected as it was and returns the text that the 400 reply is checked against.
  base::Error SetDevice(const std::string& id) override {
    for (const auto& d : devices) {
      if (d.ID == id) {
        std::lock_guard lk(mu);
        selected.push_back(id);
        return {};
      }
    }
    return base::Error::make("audio: playback device " + base::quote(id) + " not found");
  }
  base::Error Stop() override { return {}; }
};

audio::Device device(std::string id, std::string name, std::string kind) {
  return audio::Device{std::move(id), std::move(name), false, std::move(kind)};
}

// The order of the members matters: the store needs the directory, the server needs the store and
// player, and the handler comes from the server. They are destroyed in reverse, so the directory
// goes last.
struct AudioAPI {
  testlib::TempDir dir;
  std::shared_ptr<config::Store> cfg = *config::Store::Open(dir.path() + "/config.json");
  std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
  std::unique_ptr<Server> s = New(kToken, cfg, nullptr, nullptr, player, nullptr, nullptr, nullptr, nullptr);
  HandlerFunc h = s->Handler();

  AudioAPI() {
    // One device of each kind, so the virtual and wired lists hold one entry each and the built-in
    // speakers belong in neither.
    player->devices = {device("01", "MacBook Pro Speakers", audio::kKindBuiltin),
                       device("0a", "BlackHole 2ch", audio::kKindVirtual),
                       device("0b", "USB Headset", audio::kKindWired)};
  }
  // Changes one field of the current config and saves the whole. The assertion leaves only this
  // helper when the save fails; the calling test goes on.
  void setDefault(const std::string& id) {
    auto c = cfg->Get();
    c.DefaultDeviceID = id;
    ASSERT_FALSE(cfg->Save(c));
  }
  // The headers are taken by value, so a test can reuse its own set: what is added here does not
  // reach the caller's copy.
  httpserver::ResponseRecorder call(const std::string& method, const std::string& target, Headers hs,
                                    const std::string& body) {
    hs.set("Authorization", std::string("Bearer ") + kToken);
    // An empty body gets no length header, which lets a test tell "no body at all" from an
    // explicit length of 0. A chunked request gets none either.
    if (!body.empty() && !hs.has("Transfer-Encoding")) hs.set("Content-Length", std::to_string(body.size()));
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }
  httpserver::ResponseRecorder get(const std::string& target) { return call("GET", target, {}, ""); }
};

// Of the four defaults only the virtual device is judged ok. The id "gone" is in no list, so it is
// still echoed back but its kind is empty.
TEST(AudioRoutes, SetupListsVirtualAndWiredDevicesAndJudgesTheDefault) {
  struct Case {
    std::string defaultID, kind;
    bool ok;
  } cases[] = {{"", "", false}, {"0a", "virtual", true}, {"01", "builtin", false}, {"gone", "", false}};
  for (const auto& c : cases) {
    // A new rig for each case, so no saved default carries over to the next.
    AudioAPI api;
    api.setDefault(c.defaultID);
    auto w = api.get("/api/audio/setup");
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)["virtualDevices"].size(), 1u);
    EXPECT_EQ((*v)["virtualDevices"][0]["name"], "BlackHole 2ch");
    EXPECT_EQ((*v)["wiredDevices"].size(), 1u);
    EXPECT_EQ((*v)["currentDeviceId"], c.defaultID);
    EXPECT_EQ((*v)["currentDeviceKind"], c.kind) << c.defaultID;
    EXPECT_EQ((*v)["ok"], c.ok) << c.defaultID;
    EXPECT_EQ((*v)["micPermission"], "granted");
    // The keys are compared as an ordered list, so a field that moved fails the test just as a
    // missing one does.
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "virtualDevices", "wiredDevices", "currentDeviceId",
                                              "currentDeviceKind", "ok", "micPermission"}));
  }

  AudioAPI api;
  // Without devices both lists must be written as [], not null or left out; searching the raw text
  // shows that.
  api.player->devices.clear();
  auto w = api.get("/api/audio/setup");
  EXPECT_NE(w.body().find("\"virtualDevices\":[],\"wiredDevices\":[]"), std::string::npos) << w.body();
  api.player->listError = base::Error::make("audio: player stopped");
  EXPECT_EQ(api.get("/api/audio/setup").code(), 500);
}

TEST(AudioRoutes, TestChimeOnTheChosenOrDefaultDevice) {
  AudioAPI api;
  Headers none;
  none.set("Content-Length", "0");
  EXPECT_EQ(api.call("POST", "/api/audio/test", none, "").code(), 204);  // no body, no default
  EXPECT_TRUE(api.player->selected.empty());

  // From here a request that names no device uses "0b", while one that names "0a" overrides it.
  // The first chime selected nothing, so three chimes leave two selections.
  api.setDefault("0b");
  EXPECT_EQ(api.call("POST", "/api/audio/test", {}, "").code(), 204);  // no body at all
  Headers json;
  json.set("Content-Type", "application/json");
  EXPECT_EQ(api.call("POST", "/api/audio/test", json, R"({"deviceId":"0a"})").code(), 204);
  EXPECT_EQ(api.player->selected, (std::vector<std::string>{"0b", "0a"}));
  ASSERT_EQ(api.player->queued.size(), 3u);
  for (const auto& [text, p] : api.player->queued) {
    EXPECT_EQ(text, audio::kTestToneText);
    EXPECT_EQ(p, audio::Priority::Pause);
  }

  // The selection fails before the chime is queued, so the count is still 3 at the end.
  auto bad = api.call("POST", "/api/audio/test", json, R"({"deviceId":"nope"})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "{\"error\":\"audio: playback device \\\"nope\\\" not found\"}\n");
  // A chunked body declares no length, yet it must be read and refused rather than taken for an
  // absent one.
  Headers chunked;
  chunked.set("Transfer-Encoding", "chunked");
  EXPECT_EQ(api.call("POST", "/api/audio/test", chunked, "{oops").code(), 400);
  EXPECT_EQ(api.player->queued.size(), 3u);  // nothing more queued
}

// The chime through the real device player on SDL's disk driver: the device named in the request
// is selected and the chime's samples reach the output.
TEST(AudioRoutes, TestChimeReachesTheOutput) {
  testlib::TempDir dir;
  const std::string out = dir.path() + "/out.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  // Created only after the two variables are set, because SDL chooses its driver when its audio
  // starts.
  auto player = audio::NewDevicePlayer();
  ASSERT_TRUE(player) << player.error().text();
  auto devices = (*player)->Devices();
  ASSERT_TRUE(devices && !devices->empty());
  auto cfg = *config::Store::Open(dir.path() + "/config.json");
  auto s = New(kToken, cfg, nullptr, nullptr, *player, nullptr, nullptr, nullptr, nullptr);
  // Taken before the request, so the channel is in hand before the chime can end.
  auto events = (*player)->Events();

  Headers hs;
  const std::string body = "{\"deviceId\":\"" + devices->front().ID + "\"}";
  hs.set("Authorization", std::string("Bearer ") + kToken);
  hs.set("Content-Length", std::to_string(body.size()));
  auto r = Request::withBody("POST", "/api/audio/test", hs, body);
  httpserver::ResponseRecorder w;
  s->Handler()(w, r);
  ASSERT_EQ(w.code(), 204) << w.body();

  // The chime has played once its end is reported; its samples are then in the file.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Each wait is at most 100 ms, so the ten-second deadline is checked even when no event comes.
    auto got = events->recv(base::Context::background(), std::chrono::milliseconds(100));
    if (got.ok() && got.value->Type == audio::EventType::SentenceEnd) ended = got.value->Text == audio::kTestToneText;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ((*player)->Stop().text(), "<nil>");
  // Zero bytes are silence here, so a single other byte shows that the tone got through.
  const std::string raw = testlib::readFile(out);
  EXPECT_NE(raw.find_first_not_of('\0'), std::string::npos) << "only silence was written";
}

TEST(AudioRoutes, PermissionRequestAnswersTheKnownState) {
  AudioAPI api;
  auto w = api.call("POST", "/api/audio/permission/request", {}, "");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"micPermission\":\"granted\"}\n");
}

}  // namespace audio_routes_test
}  // namespace httpapi
