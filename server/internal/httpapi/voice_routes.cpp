// Cloned voices: list, create from a recorded sample (through the account's model gateway or
// DashScope), rename or annotate, delete here and at the provider.
#include <chrono>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "audio/decode.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "config/services.h"
#include "home/home.h"
#include "httpapi/settings.h"
#include "store/store.h"
#include "tts/clone.h"
#include "tts/router.h"
#include "tts/tts.h"
#include "types/types.h"

namespace httpapi {

namespace {

constexpr double kMinSampleSeconds = 10;
constexpr double kMaxSampleSeconds = 20;
constexpr base::Duration kCreateLimit = std::chrono::seconds(120);
constexpr base::Duration kVendorDeleteLimit = std::chrono::seconds(30);

struct createVoiceBody {
  std::string Name;
  std::string Audio;
  std::string Mime;
  double SampleSeconds = 0;  // read but not used: the stored length is measured
  std::string Note;
  static constexpr const char* json_name = "createVoiceBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("name", &createVoiceBody::Name), field("audio", &createVoiceBody::Audio),
                      field("mime", &createVoiceBody::Mime), field("sampleSeconds", &createVoiceBody::SampleSeconds),
                      field("note", &createVoiceBody::Note)};
  }
};

struct updateVoiceBody {
  std::string Name;
  std::string Note;
  static constexpr const char* json_name = "updateVoiceBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("name", &updateVoiceBody::Name), field("note", &updateVoiceBody::Note)};
  }
};

std::string ttsKey(const VoiceRoutes& s) { return s.cfg ? base::trim_space(s.cfg->Get().TTSToken) : std::string(); }

}  // namespace

void VoiceRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/voices", &VoiceRoutes::listVoices);
  addRoute(m, this, "POST", "/api/voices", &VoiceRoutes::createVoice);
  addRoute(m, this, "PUT", "/api/voices/{id}", &VoiceRoutes::updateVoice);
  addRoute(m, this, "DELETE", "/api/voices/{id}", &VoiceRoutes::deleteVoice);
}

std::shared_ptr<const ::cloud::Client> VoiceRoutes::cloneDrive() const {
  if (cloud) return cloud;
  return ::cloud::New(home ? home->HomeBase() : std::string(config::DefaultHomeBase));
}

base::Result<VoiceRoutes::pickedCloner> VoiceRoutes::pickCloner() const {
  if (cloudVoiceClone && home) {
    if (auto tok = home->Token()) return pickedCloner{newGatewayCloner(*tok), "cloud"};
  }
  if (std::string key = ttsKey(*this); !key.empty()) return pickedCloner{newCloner(key), "dashscope"};
  return tts::ErrNoAPIKey;
}

std::shared_ptr<tts::Cloner> VoiceRoutes::clonerForProvider(const std::string& provider) const {
  if (provider == "cloud") {
    if (!home) return nullptr;
    auto tok = home->Token();
    return tok ? newGatewayCloner(*tok) : nullptr;
  }
  std::string key = ttsKey(*this);
  return key.empty() ? nullptr : newCloner(key);
}

void VoiceRoutes::refreshIndex() const {
  if (!voiceIndex) return;
  auto voices = store->ListVoices();
  if (!voices) return base::logf("[voices] the speech index keeps its voices: {}", voices.error());
  voiceIndex->Reset(*voices);
}

void VoiceRoutes::listVoices(ResponseWriter& w, Request&) {
  auto voices = store->ListVoices();
  if (!voices) return writeErr(w, 500, voices.error());
  writeJSON(w, *voices);
}

void VoiceRoutes::createVoice(ResponseWriter& w, Request& r) {
  createVoiceBody body;
  if (!decode(w, r, body)) return;
  const std::string name = base::trim_space(body.Name);
  if (name.empty()) return writeErr(w, 400, "请给这个声音起个名字");
  auto sample = base::base64_decode(base::trim_space(body.Audio));
  if (!sample || sample->empty()) return writeErr(w, 400, "声音样本无效，请重新录制或上传");
  if (sample->size() > tts::kMaxCloneSampleBytes) return writeErr(w, 400, "声音样本超过 10 MB，请剪短到 10～20 秒");
  auto seconds = audio::DurationSeconds(*sample);
  if (!seconds) return writeErr(w, 400, "无法识别声音样本格式，请重新录制或上传 wav / mp3 文件");
  if (*seconds < kMinSampleSeconds || *seconds > kMaxSampleSeconds) {
    return writeErr(w, 400,
                    fmt::format("声音样本时长 {:.1f} 秒，需要 {:.0f}～{:.0f} 秒，请重新录制或剪辑后上传", *seconds,
                                kMinSampleSeconds, kMaxSampleSeconds));
  }
  auto picked = pickCloner();
  if (!picked) return writeErr(w, 400, picked.error());
  if (!picked->cloner) return writeErr(w, 400, tts::ErrNoAPIKey);

  auto [ctx, cancel] = base::with_timeout(r.context(), kCreateLimit);
  auto made = picked->cloner->CreateVoice(ctx, name, *sample, body.Mime);
  cancel();
  if (!made) {
    base::logf("[voices] clone via {} failed: {}", picked->provider, base::redact_detail(made.error().text()));
    return writeErr(w, 502, base::redact_detail(made.error().text()));
  }

  types::ClonedVoice v;
  v.Name = name;
  v.VoiceID = made->VoiceID;
  v.TargetModel = made->TargetModel;
  v.Provider = picked->provider;
  v.SampleSeconds = std::round(*seconds * 10) / 10;
  v.Note = base::trim_space(body.Note);
  v.CreatedAt = base::rfc3339_utc(std::chrono::system_clock::now());
  auto saved = store->PutVoice(std::move(v));
  if (!saved) return writeErr(w, 500, saved.error());
  refreshIndex();
  writeStatusJSON(w, 201, *saved);
}

void VoiceRoutes::updateVoice(ResponseWriter& w, Request& r) {
  auto got = store->GetVoice(r.pathValue("id"));
  if (!got) return writeErr(w, 404, got.error());
  updateVoiceBody body;
  if (!decode(w, r, body)) return;
  types::ClonedVoice v = std::move(got).value();
  if (std::string name = base::trim_space(body.Name); !name.empty()) v.Name = std::move(name);
  v.Note = base::trim_space(body.Note);
  auto saved = store->PutVoice(std::move(v));
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

void VoiceRoutes::deleteVoice(ResponseWriter& w, Request& r) {
  auto got = store->GetVoice(r.pathValue("id"));
  if (!got) return writeErr(w, base::is(got.error(), store::ErrNotFound) ? 404 : 500, got.error());
  if (!got->VoiceID.empty()) {
    if (auto cloner = clonerForProvider(got->Provider)) {
      auto [ctx, cancel] = base::with_timeout(r.context(), kVendorDeleteLimit);
      base::Error err = cloner->DeleteVoice(ctx, got->VoiceID);
      cancel();
      if (err) {
        base::logf("[voices] vendor delete {} failed (local entry removed anyway): {}", base::quote(got->VoiceID),
                   err.text());
      }
    }
  }
  if (auto err = store->DeleteVoice(got->ID)) return writeErr(w, 500, err);
  refreshIndex();
  w.writeHeader(204);
}

}  // namespace httpapi
