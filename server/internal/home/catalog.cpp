/*
 * Supplies the list of models: FetchCatalog asks the home server for it, and ModelCache keeps the
 * last good answer for ttl. Get falls back step by step, from a fresh cache to a new fetch, then
 * to the expired copy, and finally to the built-in list, so a caller is handed models and not an
 * error.
 */
#include "home/home.h"

namespace home {

namespace {

struct catalogModels {
  std::vector<Model> Models;
  static constexpr const char* json_name = "catalog";
  static constexpr auto json_fields() { return std::tuple{base::json::field("models", &catalogModels::Models)}; }
};

// The two wrappers mirror the reply's nesting, so the list is read from data.models.
struct catalogReply {
  catalogModels Data;
  static constexpr const char* json_name = "catalogReply";
  static constexpr auto json_fields() { return std::tuple{base::json::field("data", &catalogReply::Data)}; }
};

Model builtin(const char* id, const char* label, const char* category) {
  return Model{id, label, category, std::nullopt};
}

}  // namespace

const std::vector<Model>& fallbackModels() {
  static const std::vector<Model> models{
      builtin("glm-5.3-flash", "GLM5.3Flash", "文本"),
      builtin("qwen3.7-plus", "Qwen3.7Plus", "文本"),
      builtin("qwen3.7-max", "Qwen3.7Max", "文本"),
      builtin("qwen3.8-max", "Qwen3.8Max", "文本"),
      builtin("minimax-m3.1-flash", "MiniMaxM3.1Flash", "文本"),
      builtin("deepseek-v4.1-flash", "DeepSeekV4.1Flash", "文本"),
      builtin("cosyvoice-v3-plus", "CosyVoiceV3Plus", "语音"),
      builtin("cosyvoice-v3.5-flash", "CosyVoiceV3.5Flash", "语音"),
      builtin("cosyvoice-v3.5-plus", "CosyVoiceV3.5Plus", "语音"),
      builtin("qwen-audio-3.0-tts-flash", "QwenAudio3.0TTSFlash", "语音"),
  };
  return models;
}

std::string catalogURL(const std::string& homeBase) { return homeBase + "/api/v1/model-gateway/catalog"; }

base::Result<std::vector<Model>> FetchCatalog(const base::Context& ctx, const std::string& homeBase,
                                              const std::string& token) {
  const base::http::Client client({.timeout = kCatalogTimeout, .max_body_bytes = 8 << 20});
  auto res = client.do_request(ctx, {.url = catalogURL(homeBase), .headers = {{"Authorization", "Bearer " + token}}});
  if (!res) return base::errorf("catalog: {}", res.error());
  catalogReply reply;
  if (auto err = base::json::decode(res->body, reply)) return base::errorf("catalog: {}", err);
  std::vector<Model> out;
  for (Model& m : reply.Data.Models) {
    // An entry without an ID is skipped; one without a label shows its ID instead.
    if (m.ID.empty()) continue;
    if (m.Label.empty()) m.Label = m.ID;
    out.push_back(std::move(m));
  }
  return out;
}

ModelCache::ModelCache(std::shared_ptr<Manager> mgr, base::Duration ttl, base::TimeSource clock)
    : mgr_(std::move(mgr)), ttl_(ttl), clock_(std::move(clock)) {}

std::shared_ptr<ModelCache> NewModelCache(std::shared_ptr<Manager> mgr, base::Duration ttl, base::TimeSource clock) {
  return std::make_shared<ModelCache>(std::move(mgr), ttl, std::move(clock));
}

std::vector<Model> ModelCache::Get(const base::Context& ctx) {
  std::vector<Model> stale;
  {
    // The lock covers only the copy and is let go before the fetch, so a slow request does not
    // hold up other callers. Two callers may therefore fetch at once, and the later one to finish
    // sets the cache.
    base::MutexLock lk(mu_);
    stale = models_;
    if (!stale.empty() && clock_.now() - fetched_ < ttl_) return stale;
  }
  if (auto token = mgr_ ? mgr_->Token() : std::nullopt) {
    auto got = FetchCatalog(ctx, mgr_->HomeBase(), *token);
    // An empty list is not stored, since Get takes an empty models_ for no cache. After a failed
    // fetch fetched_ stays as it was, so the next call tries again.
    if (got && !got->empty()) {
      base::MutexLock lk(mu_);
      models_ = *got;
      fetched_ = clock_.now();
      return std::move(got).value();
    }
  }
  return stale.empty() ? fallbackModels() : stale;
}

}  // namespace home
