// The settings routes, the output-device list, inserted interactions and the speech options of
// the host editor.
#include <tuple>

#include "audio/player.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "home/home.h"
#include "httpapi/rooms.h"
#include "httpapi/settings.h"
#include "liveloop/loop.h"
#include "store/store.h"

namespace httpapi {

namespace {

struct insertReply {
  std::string InsertID;
  static constexpr const char* json_name = "insertReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("insertId", &insertReply::InsertID)};
  }
};

struct ttsOptionsReply {
  bool CloneOnly = false;
  std::vector<tts::Preset> Presets;
  std::vector<tts::Voice> Voices;
  static constexpr const char* json_name = "ttsOptionsReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("cloneOnly", &ttsOptionsReply::CloneOnly), field("presets", &ttsOptionsReply::Presets),
                      field("voices", &ttsOptionsReply::Voices)};
  }
};

void noSettings(ResponseWriter& w) { writeErr(w, 500, "设置不可用"); }

}  // namespace

std::vector<tts::Voice> clonedVoiceOptions(store::Store* st) {
  std::vector<tts::Voice> out;
  if (!st) return out;
  auto voices = st->ListVoices();
  if (!voices) return out;
  for (const auto& v : *voices) out.push_back(tts::Voice{v.VoiceID, v.Name + " · 克隆音色"});
  return out;
}

void ConfigRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/config", &ConfigRoutes::getConfig);
  addRoute(m, this, "PUT", "/api/config", &ConfigRoutes::putConfig);
  addRoute(m, this, "GET", "/api/tts/options", &ConfigRoutes::ttsOptions);
  addRoute(m, this, "GET", "/api/audio/devices", &ConfigRoutes::audioDevices);
  addRoute(m, this, "POST", "/api/interaction", &ConfigRoutes::postInteraction);
}

void ConfigRoutes::getConfig(ResponseWriter& w, Request&) {
  if (!cfg) return noSettings(w);
  const bool signedIn = home && home->Token().has_value();
  base::json::Value out = base::json::to_value(cfg->Get());
  out["cloudVoiceClone"] = signedIn && cloudVoiceClone;
  writeJSON(w, out);
}

void ConfigRoutes::putConfig(ResponseWriter& w, Request& r) {
  if (!cfg) return noSettings(w);
  config::Config next;
  if (!decode(w, r, next)) return;
  const std::string before = cfg->Get().DefaultDeviceID;
  if (auto err = cfg->Save(next)) return writeErr(w, 500, userText(err));
  // The live record measures silences against the gap the player now leaves.
  if (loop) loop->SetGap(audio::gapFromMillis(next.SegmentGapMs));
  if (player) {
    if (player) player->SetGap(std::chrono::milliseconds(next.SegmentGapMs));
    if (!next.DefaultDeviceID.empty() && next.DefaultDeviceID != before) {
      if (auto err = player->SetDevice(next.DefaultDeviceID)) {
        base::logf("[audio] apply default device {}: {}", base::quote(next.DefaultDeviceID), err);
      }
    }
  }
  writeJSON(w, cfg->Get());
}

void ConfigRoutes::audioDevices(ResponseWriter& w, Request&) {
  if (!player) return writeErr(w, 500, "读取不到音频输出设备");
  auto devices = player->Devices();
  if (!devices) return writeErr(w, 500, userText(devices.error()));
  writeJSON(w, *devices);
}

void ConfigRoutes::postInteraction(ResponseWriter& w, Request& r) {
  types::InteractionEvent ev;
  if (!decode(w, r, ev)) return;
  // The page follows its line by this id: its clip's "speaking.sentence" and its "insert.failed".
  auto id = base::new_id("ins");
  if (!id) return writeErr(w, 500, userText(id.error()));
  ev.InsertID = *id;
  // A viewer's comment (one that names a user and no room event: the answer path writes it an
  // answer) counts in the live session's record once queued, as those of the comment feed do.
  const bool comment = !ev.User.empty() && (ev.Event.empty() || ev.Event == "comment");
  // A full queue drops and counts it, and an inserted line is told so as its failure.
  if (loop && loop->OnInteraction(std::move(ev)) && comment) loop->NoteComments(1);
  writeStatusJSON(w, 202, insertReply{*id});
}

void ConfigRoutes::ttsOptions(ResponseWriter& w, Request& r) {
  std::string model;
  if (r.hasQuery("model")) {
    model = r.query("model");
  } else if (cfg) {
    model = cfg->Get().TTSModel;
  }
  ttsOptionsReply out;
  out.Presets = tts::Presets();
  out.Voices = tts::VoicesForModel(model);
  for (auto& v : clonedVoiceOptions(store.get())) out.Voices.push_back(std::move(v));
  out.CloneOnly = !tts::HasSystemVoices(model);
  writeJSON(w, out);
}

}  // namespace httpapi
