// quillon-server: the local server the desktop program runs as a child process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity.h"
#include "adapters.h"
#include "audio/device_player.h"
#include "audio/silent_player.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/task_group.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "config/preferences.h"
#include "config/services.h"
#include "home/home.h"
#include "httpapi/notices.h"
#include "httpapi/server.h"
#include "httpserver/net.h"
#include "liveloop/loop.h"
#include "script/writer.h"
#include "startup.h"
#include "store/store.h"
#include "tts/speech_cache.h"
#include "tts/tts.h"
#include "types/types.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  base::log_line(line);
  std::exit(1);
}

// One of start-up's files (the settings, the preferences, the database), opened by open, which
// keeps a damaged one aside and puts a new one in its place. What it mended is logged, with what
// now stands in for the damaged file (instead) or that nothing could (otherwise), and told to the
// page once the file is open; a file that does not open ends the program. step begins the lines.
template <class T>
T openMended(std::string_view step,
             base::Result<T> (*open)(const std::string&, std::optional<quillon::Recovery>&,
                                     std::chrono::system_clock::time_point),
             const std::string& path, std::string_view instead, std::string_view otherwise, httpapi::Notices& notices) {
  std::optional<quillon::Recovery> mended;
  auto file = open(path, mended, std::chrono::system_clock::now());
  if (mended) base::logf("{}: {}; kept as {}, {}", step, mended->reason, mended->copy, file ? instead : otherwise);
  if (!file) fatal(fmt::format("{}: {}", step, file.error()));
  if (mended) notices.add(quillon::noticeOf(*mended, base::unix_millis_now()));
  return std::move(*file);
}

}  // namespace

int main() {
  // A peer that hangs up must never kill the server through SIGPIPE; writes report the error.
  std::signal(SIGPIPE, SIG_IGN);

  auto token = quillon::newToken();
  if (!token) fatal(fmt::format("token: {}", token.error()));

  // The program's own background work (the parent watch).
  base::TaskGroup background("quillon");
  quillon::exitWithParent(background);

  // Enough descriptors for everything the server holds open; the HTTP layer lets connections
  // that have not shown the token take a share of them at most.
  {
    const quillon::OpenFiles files = quillon::raiseOpenFiles();
    const std::size_t bound = httpserver::preAuthLimit(files.now);
    if (files.err) {
      base::logf("files: open-files limit stays {}: {}; at most {} connections without the token", files.now,
                 files.err, bound);
    } else {
      base::logf("files: open-files limit {} (was {}); at most {} connections without the token", files.now,
                 files.before, bound);
    }
  }

  // The outside services' addresses, read from the environment here and nowhere else.
  const config::Services services = config::ServicesFromEnvironment();

  // What start-up had to mend by itself, for the page until it is dismissed.
  auto notices = std::make_shared<httpapi::Notices>(quillon::noticesPath(), quillon::dismissedNoticesPath());

  // A settings file that holds no settings is kept aside and the defaults take its place.
  const auto cfg = openMended("config", quillon::openSettings, quillon::configPath(), "the defaults are in use",
                              "the defaults could not be written", *notices);
  // This machine's preferences (the speech cache's bound) beside the settings, mended the same way.
  const auto prefs = openMended("preferences", quillon::openPreferences, quillon::preferencesPath(),
                                "the defaults are in use", "the defaults could not be used", *notices);

  // The account session of session.json and the model catalogue over it.
  auto account = home::NewManager(quillon::sessionPath(), services);
  auto models = home::NewModelCache(account, home::kModelTTL);

  // The signed-in account's database, fixed for the life of the process: a sign-in while the
  // server runs changes session.json only.
  const std::string accountKey = account->AccountKey();
  // A database SQLite refuses is kept aside with its journals and a fresh one takes its place.
  const std::string databasePath = quillon::accountDBPath(accountKey);
  const auto db = openMended("store", quillon::openDatabase, databasePath, "a new database is in use",
                             "a new database could not be made", *notices);
  // Copies an earlier start moved aside but could not tell of (a full disk ended it before the
  // notice was written, or the notice could not be written), unless their notices were dismissed.
  {
    std::vector<httpapi::Notice> found;
    const std::string databaseDir = databasePath.substr(0, databasePath.rfind('/'));
    for (const auto& r : quillon::copiesAside(quillon::appDir(), databaseDir)) {
      found.push_back(quillon::noticeOf(r, base::unix_millis_now()));
    }
    if (const std::size_t told = notices->addUnlessKnown(std::move(found))) {
      base::logf("notices: {} damaged copies moved aside earlier and not told of yet", told);
    }
  }

  // Sessions an earlier run left live ended with that run; their records say so (a stop asked
  // for before the run died ends its session as that stop). The newest of them, when it died
  // unexpectedly, is what the desktop program may ask to resume.
  std::vector<types::LiveSession> dangling;
  {
    auto marked = liveloop::EndDanglingSessions(*db, base::unix_millis_now());
    if (!marked) {
      base::logf("store: 修复未结束的场次失败: {}", marked.error());
    } else {
      dangling = std::move(*marked);
      const auto failed = std::count_if(dangling.begin(), dangling.end(),
                                        [](const types::LiveSession& s) { return s.Status == "failed"; });
      if (failed > 0) base::logf("store: {} 个未结束的场次已标记为异常退出", failed);
      if (dangling.size() > static_cast<std::size_t>(failed)) {
        base::logf("store: {} 个未结束的场次已按下播时的记录结束", dangling.size() - static_cast<std::size_t>(failed));
      }
    }
  }

  // The player: the output device, or without sound when the audio system cannot start. It is
  // made on a task of its own, beside the rest of the start and after the hand-shake if need be
  // (the audio system's set-up and its first device take up to a tenth of a second); whatever
  // calls it meanwhile waits for it, and finds it with the settings' gap and default device.
  auto player = std::make_shared<quillon::DeferredPlayer>();
  background.go("player", [player, settings = cfg](const base::Context&) {
    std::shared_ptr<audio::Player> made;
    if (auto dp = audio::NewDevicePlayer()) {
      made = *dp;
    } else {
      base::logf("audio: 音频输出初始化失败，改用静音播放器: {}", dp.error());
      auto silent = audio::NewSilentPlayer(audio::kFallbackInterval);
      if (!silent) fatal(fmt::format("audio: {}", silent.error()));
      made = *silent;
    }
    // The silence after every clip, from the first broadcast on, and the default output device
    // of the settings.
    const config::Config c = settings->Get();
    made->SetGap(audio::gapFromMillis(c.SegmentGapMs));
    if (!c.DefaultDeviceID.empty()) {
      if (auto err = made->SetDevice(c.DefaultDeviceID)) {
        base::logf("audio: 默认输出设备 {} 不可用，改用系统默认: {}", base::quote(c.DefaultDeviceID), err);
      }
    }
    player->set(std::move(made));
  });

  // The speech cache, kept within the bound of the preferences; a clip the player holds is never
  // removed. Its sweeps start once the hand-shake line is out.
  auto speechCache = std::make_shared<tts::SpeechCache>(tts::SpeechCacheOptions{
      .dir = tts::defaultCacheDir(),
      .limitBytes =
          [p = prefs] { return static_cast<std::uint64_t>(p->Get().SpeechCacheLimitMB) * config::kBytesPerMB; },
      .inUse = [player] { return player->ClipPaths(); },
  });

  // The language model and speech: the account's model gateway while signed in, otherwise the
  // services of the settings; both decide again at every call. The live loop and the HTTP server
  // share the one speech adapter, whose index of cloned voices is read from the database once
  // and refreshed by the voice routes.
  auto script = script::New(std::make_shared<quillon::liveGenerator>(cfg, account));
  auto voiceIndex = quillon::loadVoiceIndex(db.get());
  std::shared_ptr<tts::Synthesizer> synth =
      std::make_shared<quillon::liveSynth>(cfg, account, db, services.DashScopeBase, speechCache, voiceIndex);

  // The live loop: the one object that runs a broadcast. Comments reach it through its
  // interaction queue, so its comment source delivers nothing.
  auto loop = liveloop::New(script, synth, player, db, db, db);
  loop->SetGap(audio::gapFromMillis(cfg->Get().SegmentGapMs));
  // While a room is live the server holds an activity of its own (App Nap on macOS).
  quillon::holdActivityWhileLive(background, quillon::LiveActivity{.live = [weak = std::weak_ptr(loop)] {
                                   const auto l = weak.lock();
                                   const types::LoopState s = l ? l->State() : types::LoopState::Idle;
                                   return s == types::LoopState::Preparing || s == types::LoopState::Running;
                                 }});

  // The HTTP API: voice cloning at DashScope and at the gateway, the cloud-cloning switch and the
  // anchor dashboard's origin come from the services read above.
  auto srv = httpapi::New(*token, cfg, db, loop, player, account, models, script, synth, services);
  srv->notices.notices = notices;
  srv->preferences.prefs = prefs;
  srv->preferences.speechCache = speechCache;
  srv->voices.voiceIndex = voiceIndex;
  // What died with the last run may start again when the desktop program asks, unless the
  // preferences turned resuming off (设置: 意外中断后自动复播).
  srv->live.resume.enabled = [p = prefs] { return p->Get().AutoResume; };
  srv->live.resume.setDangling(std::move(dangling));

  // The cloud drive and its download cache, in "cloud-cache" beside the account's database.
  auto drive = cloud::New(services.HomeBase);
  const std::string dbPath = quillon::accountDBPath(accountKey);
  const std::string accountDir = dbPath.substr(0, dbPath.rfind('/'));
  auto driveCache = cloud::NewCache(base::join_path(accountDir, "cloud-cache"), drive);
  srv->SetCloud(drive, driveCache);

  auto ln = httpserver::listen("127.0.0.1", 0);
  if (!ln) fatal(fmt::format("listen: {}", ln.error()));
  const int port = ln->port();

  quillon::writeHandshake(STDOUT_FILENO, quillon::handshake{port, *token});
  base::logf("quillon sidecar listening on 127.0.0.1:{}", port);

  // The caches' bounds, each on a task of its own: a sweep now, then as they grow.
  speechCache->Start();
  driveCache->Start();

  base::Error err = httpserver::serve(*ln, srv->Handler());
  fatal(fmt::format("serve: {}", err));
}
