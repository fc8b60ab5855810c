// "Check before going live": everything the live loop will need, checked with the choices the
// page will start the room with, answered as a list of lights. The route never refuses a room
// for failing checks; it reports. Every error text of a service, the player or the synthesizer
// is redacted before it reaches the page.
#include "httpapi/prelive_routes.h"

#include <fmt/format.h>
#include <time.h>

#include <map>
#include <optional>
#include <utility>

#include "audio/decode.h"
#include "audio/player.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/task_group.h"
#include "base/text.h"
#include "home/home.h"
#include "feed/anchor.h"
#include "httpapi/rooms.h"
#include "liveloop/loop.h"
#include "tts/presets.h"
#include "tts/tts.h"

namespace httpapi {

namespace {

constexpr const char* kOK = "ok";
constexpr const char* kWarn = "warn";
constexpr const char* kFail = "fail";

// The speech check and what playing the clip did.
struct preflightSpeech {
  preflightCheck check{"tts", kFail, ""};
  bool played = false;
  std::int64_t durationMs = 0;
  base::Error playerErr;  // selecting the device or queueing the clip failed
};

preflightCheck check(const char* code, const char* level, std::string message) {
  return preflightCheck{code, level, std::move(message)};
}

std::vector<preflightCheck> preflightAccount(PreliveRoutes& s, const base::Context& ctx) {
  std::vector<preflightCheck> out;
  if (!s.home) return out;
  if (!s.home->Token()) {
    out.push_back(check("login", kFail, "还没有登录云端账号,主播的话术和语音都走账号,请先登录"));
    return out;
  }
  out.push_back(check("login", kOK, "已登录云端账号"));
  auto [actx, cancel] = base::with_timeout(ctx, s.timing.accountTimeout);
  const home::Account acct = s.home->Account(actx);
  cancel();
  if (!acct.Error.empty()) {
    out.push_back(check("credits", kWarn, "暂时查不到积分余额(" + base::redact_detail(acct.Error) + "),开播后请留意余额"));
  } else if (acct.Quota <= 0) {
    out.push_back(check("credits", kFail, "积分余额已用完,主播无法合成语音,请先充值"));
  } else if (acct.Quota < kLowCreditThreshold) {
    out.push_back(check("credits", kWarn, fmt::format("积分余额只剩 {},长时间直播可能中途用完", acct.Quota)));
  } else {
    out.push_back(check("credits", kOK, fmt::format("积分余额 {}", acct.Quota)));
  }
  return out;
}

std::vector<preflightCheck> preflightRoom(const liveloop::RoomRun& run, const std::vector<roomProblem>& problems) {
  std::map<std::string, std::string> failed;
  for (const auto& p : problems) failed.emplace(p.Code, p.Message);
  std::size_t lines = 0;
  for (const auto& p : run.Products) {
    auto it = run.Scripts.find(p.ID);
    if (it != run.Scripts.end()) lines += it->second.size();
  }
  std::string hosts;
  for (std::size_t i = 0; i < run.Hosts.size(); ++i) hosts += (i ? "、" : "") + run.Hosts[i].Name;
  std::vector<preflightCheck> out{
      check("products", kOK, fmt::format("已选 {} 个商品", run.Products.size())),
      check("scripts", kOK, fmt::format("{} 个商品都有话术,共 {} 句", run.Products.size(), lines)),
      check("host", kOK, "主播:" + hosts),
  };
  if (run.Products.empty()) failed["scripts"] = "还没有话术(先选择商品再生成)";
  for (auto& c : out) {
    auto it = failed.find(c.Code);
    if (it == failed.end()) continue;
    c.Level = kFail;
    c.Message = it->second;
  }
  return out;
}

preflightCheck preflightDevice(PreliveRoutes& s, const startRoomRequest& req) {
  if (!s.player) return check("device", kFail, "读取不到音频输出设备");
  const std::string id = base::trim_space(req.DeviceID);
  if (id.empty()) return check("device", kFail, "还没有选择输出设备");
  // The silent stand-in lists a device of its own, but nothing it plays is heard: the start stays
  // allowed, and the check says why the room will be silent.
  if (s.player->Status().Silent) {
    return check("device", kWarn,
                 "音频系统没有启动,声音不会输出到任何设备,开播后直播间会没有声音;请检查声卡或虚拟声卡,然后重新启动程序");
  }
  auto devices = s.player->Devices();
  if (!devices) return check("device", kFail, "读取音频输出设备失败:" + base::redact_detail(devices.error().text()));
  const audio::Device* found = nullptr;
  for (const auto& d : *devices) {
    if (d.ID == id) {
      found = &d;
      break;
    }
  }
  if (!found) return check("device", kFail, "找不到所选的输出设备,可能已拔出或被停用,请重新选择");
  const std::string name = audio::ShownName(found->Name);
  if (req.Output == "phone") {
    if (found->IsVirtual() || found->IsWired()) return check("device", kOK, "声音输出到「" + name + "」");
    return check("device", kWarn, "「" + name + "」不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音");
  }
  if (found->IsVirtual()) return check("device", kOK, "声音输出到虚拟声卡「" + name + "」");
  return check("device", kWarn, "「" + name + "」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音");
}

// The host's voice and speaking style, unless the request names a voice.
base::Result<types::AudioRef> synthesizeAsHost(tts::Synthesizer& synth, const base::Context& ctx,
                                               const types::ScriptRule& host, const std::string& text,
                                               const std::string& voice) {
  std::string v = base::trim_space(voice);
  if (v.empty()) v = base::trim_space(host.Voice);
  tts::SpeechRequest req{text, v};
  if (!base::trim_space(host.TTSPreset).empty()) req.Base = tts::BaseInstruction(host.TTSPreset, host.TTSStyle);
  return synth.Synthesize(ctx, req);
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

using synthResult = base::Result<types::AudioRef>;

preflightSpeech preflightTTS(PreliveRoutes& s, const base::Context& ctx, const liveloop::RoomRun& run,
                             const startRoomRequest& req, bool play) {
  preflightSpeech out;
  if (!s.tts) {
    out.check.Message = "语音合成服务没有初始化";
    return out;
  }
  const types::ScriptRule host = run.Hosts.empty() ? types::ScriptRule{} : run.Hosts.front();
  const std::string name = base::trim_space(host.Name);
  const std::string text = preflightSentence(name, localTime(s.clock.wall()));

  auto [limited, cancel] = base::with_timeout(ctx, s.timing.ttsTimeout);
  // Released however the check ends; the synthesis then notices and gives up.
  struct releaser {
    base::CancelFunc fn;
    ~releaser() { fn(); }
  } release{cancel};

  // Only the first substitution counts; the hook never blocks the synthesizer.
  auto fallback = std::make_shared<base::Chan<base::VoiceFallback>>(1);
  base::Context sctx = base::with_voice_fallback(
      limited, [fallback](const base::VoiceFallback& fb) { (void)fallback->try_send(fb); });

  // The synthesis may outlive this check: it holds only copies and shared state, and its
  // result goes into a slot nobody has to read.
  auto result = std::make_shared<base::Chan<synthResult>>(1);
  const bool started = s.preflightTasks.go(
      "preflight speech", [synth = s.tts, sctx, cancel = cancel, host, text, voice = req.Voice,
                           result](const base::Context& group) {
        auto stopWith = group.on_done(cancel);  // the group closing ends it as well
        synthResult got = base::Error::make("tts: not synthesized");
        try {
          got = synthesizeAsHost(*synth, sctx, host, text, voice);
        } catch (...) {
          got = base::Error::make("tts: " + base::exception_text(std::current_exception()));
        }
        group.remove(stopWith);
        (void)result->try_send(std::move(got));
      });
  if (!started) (void)result->try_send(synthResult(base::ErrCanceled));

  synthResult clip = base::Error::make("tts: not synthesized");
  auto got = result->recv(limited);
  if (got.ok() && got.value) {
    clip = std::move(*got.value);
  } else {
    clip = limited.err() ? limited.err() : base::ErrCanceled;
  }
  if (!clip) {
    out.check.Message = ttsFailureMessage(clip.error());
    return out;
  }

  out.check.Level = kOK;
  out.check.Message = (name.empty() ? std::string("默认音色") : "主播「" + name + "」的音色") + "合成正常";
  if (auto fb = fallback->try_recv()) {
    out.check.Level = kWarn;
    out.check.Message = "音色「" + fb->Requested + "」当前不可用,语音合成已改用默认音色「" + fb->Used +
                        "」;开播后主播会用默认音色说话,可在主播设置里换一个音色";
  }
  if (!play) return out;
  if (s.loop && s.loop->State() != types::LoopState::Idle) {
    out.check.Message += "(有直播间正在直播,没有播放试听)";
    return out;
  }
  if (!s.player) return out;
  // The chosen device stays in force afterwards, as any change of device does.
  if (auto err = s.player->SetDevice(base::trim_space(req.DeviceID))) {
    out.playerErr = err;
    return out;
  }
  std::int64_t ms = 0;
  if (auto d = audio::Duration(*clip)) ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  if (auto err = s.player->Enqueue(std::move(*clip), audio::Priority::Pause)) {
    out.playerErr = err;
    return out;
  }
  out.played = true;
  out.durationMs = ms;
  return out;
}

std::optional<preflightCheck> preflightComments(PreliveRoutes& s) {
  if (!s.anchor) return std::nullopt;
  const auto [open, signedIn] = s.anchor->status();
  if (open && signedIn) return check("comments", kOK, "抖音中控台已连接,可以读取评论");
  if (open) return check("comments", kWarn, "抖音中控台窗口还没有登录,登录抖音账号后主播才能回复评论");
  return check("comments", kWarn, "评论还没有接入:开播后在中控台点「连接抖音中控台」并登录抖音账号,主播才能回复评论");
}

bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string preflightSentence(std::string_view hostName, const std::tm& local) {
  const std::string name = base::trim_space(hostName);
  const std::string intro = name.empty() ? std::string() : "我是" + name + ",";
  return fmt::format("大家好,{}现在是{}点{:02d}分{:02d}秒,这是开播前的试播。", intro, local.tm_hour, local.tm_min,
                     local.tm_sec);
}

std::string ttsFailureMessage(const base::Error& err) {
  if (base::is(err, base::ErrDeadlineExceeded)) {
    return fmt::format("试播失败:语音合成超时({} 秒内没有返回),请检查网络后重试", kPreflightTTSSeconds);
  }
  if (base::is(err, base::ErrCanceled)) return "试播失败:检查被中断,请重新检查";
  const std::string detail = base::redact_detail(err.text());
  const std::string low = base::to_lower_ascii(detail);
  if (base::is(err, tts::ErrNoAPIKey)) return "试播失败:" + detail;
  std::string reason = "语音合成失败";
  if (containsAny(low, {"401", "unauthorized", "invalid api-key", "invalid api key", "请先登录", "未登录", "登录已过期"})) {
    reason = "登录已失效或密钥无效,请重新登录后再试";
  } else if (containsAny(low, {"402", "insufficient", "quota", "余额不足", "积分不足"})) {
    reason = "积分不足,语音合成被拒绝,请先充值";
  } else if (containsAny(low, {"404", "not found"})) {
    reason = "语音合成服务暂时不可用(网关返回 404),请稍后再试或联系客服";
  } else if (containsAny(low, {"无法连接", "dial tcp", "no such host", "connection refused", "i/o timeout"})) {
    reason = "连不上语音合成服务,请检查网络";
  }
  return "试播失败:" + reason + "。上游返回:" + detail;
}

void PreliveRoutes::Register(Router& m) {
  addRoute(m, this, "POST", "/api/rooms/{id}/preflight", &PreliveRoutes::handlePreflight);
}

void PreliveRoutes::handlePreflight(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  startRoomRequest req;
  if (!decodeOptional(w, r, req)) return;
  auto ready = roomReadiness(*this, *room);
  if (!ready) return writeErr(w, 500, userText(ready.error()));
  const bool play = r.query("play") == "1";
  const base::Context ctx = r.context();

  preflightCheck device = preflightDevice(*this, req);

  // The account and the speech check at once; each writes only its own result.
  std::vector<preflightCheck> account;
  auto runAccount = [&] {
    try {
      account = preflightAccount(*this, ctx);
    } catch (...) {
      base::logf("[rooms] pre-live account check failed: {}", base::exception_text(std::current_exception()));
      account = {check("login", kFail, "账号检查失败")};
    }
  };
  // A group of this request's own: waiting for it waits for the account check alone, never for
  // a test synthesis of another request that is still running in preflightTasks.
  base::TaskGroup accountTask("rooms");
  if (!accountTask.go("pre-live account check", [&](const base::Context&) { runAccount(); })) {
    runAccount();  // no thread to be had: one after the other
  }
  preflightSpeech speech;
  try {
    speech = preflightTTS(*this, ctx, ready->run, req, play && device.Level != kFail);
  } catch (...) {
    speech = preflightSpeech{};
    speech.check.Message = ttsFailureMessage(base::Error::make(base::exception_text(std::current_exception())));
  }
  accountTask.wait();

  if (speech.playerErr) {
    device.Level = kFail;
    device.Message = "输出设备打不开:" + base::redact_detail(speech.playerErr.text());
  }

  preflightResult out;
  out.Checks = std::move(account);
  for (auto& c : preflightRoom(ready->run, ready->problems)) out.Checks.push_back(std::move(c));
  out.Checks.push_back(std::move(device));
  out.Checks.push_back(std::move(speech.check));
  if (auto c = preflightComments(*this)) out.Checks.push_back(std::move(*c));
  out.OK = true;
  for (const auto& c : out.Checks) {
    if (c.Level == kFail) out.OK = false;
  }
  out.Played = speech.played;
  out.DurationMs = speech.durationMs;
  writeJSON(w, out);
}

}  // namespace httpapi
