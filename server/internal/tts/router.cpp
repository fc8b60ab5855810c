/*
 * Turns a line to speak into a route and a client that can speak it. ClientFor looks the voice up
 * in the index, lets ChooseRoute decide, then finds or builds the client under the router's lock;
 * Synthesize speaks after that lock is released. Reuse rests on two keys: one of the sign-in and
 * settings, whose change drops all kept clients, and one of the route. The index has its own lock,
 * which is released before the router's is taken.
 */
#include "tts/router.h"

#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "tts/clone.h"
#include "tts/gateway.h"

namespace tts {

namespace {

bool blank(std::string_view s) { return base::trim_space(s).empty(); }

// The parts, each as its length, ":" and itself, so no two lists give the same key.
std::string keyOf(std::initializer_list<std::string_view> parts) {
  // Plain joining would make "ab","c" and "a","bc" the same; with lengths they are "2:ab1:c" and
  // "1:a2:bc".
  std::string k;
  for (std::string_view p : parts) {
    k += std::to_string(p.size());
    k += ':';
    k += p;
  }
  return k;
}

}  // namespace

const base::Error ErrCloudLoginNeeded = base::sentinel("请先登录云端账号");

// ---- Index ----

void VoiceIndex::Reset(const std::vector<types::ClonedVoice>& voices) {
  // Built before the lock is taken, so lookups do not wait while the strings are copied. If an id
  // occurs twice, try_emplace keeps the first record.
  std::unordered_map<std::string, StoredVoice> next;
  next.reserve(voices.size());
  for (const types::ClonedVoice& v : voices) next.try_emplace(v.VoiceID, StoredVoice{v.Provider, v.TargetModel});
  base::MutexLock l(mu_);
  byID_ = std::move(next);
}

std::optional<StoredVoice> VoiceIndex::Find(const std::string& voiceID) const {
  base::MutexLock l(mu_);
  const auto it = byID_.find(voiceID);
  if (it == byID_.end()) return std::nullopt;
  // A copy, so the answer stays valid when Reset replaces the map.
  return it->second;
}

std::size_t VoiceIndex::Size() const {
  base::MutexLock l(mu_);
  return byID_.size();
}

// ---- Choice ----

base::Result<Route> ChooseRoute(const std::optional<StoredVoice>& stored, const RouteQuery& q) {
  // The stored record outranks the look of the id: a cloud voice goes to the gateway even if its
  // id reads like a DashScope clone.
  if (stored) {
    std::string model = stored->model.empty() ? std::string(kDefaultCloneModel) : stored->model;
    if (stored->provider == "cloud") {
      if (!q.token) return ErrCloudLoginNeeded;
      return Route{Via::Gateway, std::move(model)};
    }
    if (blank(q.ttsToken)) return ErrNoAPIKey;
    return Route{Via::DashScopeVoice, std::move(model)};
  }
  if (!IsClonedVoice(q.voice)) {
    if (q.token) return Route{Via::Gateway, q.ttsModel};
    return Route{Via::Settings, ""};
  }
  if (blank(q.ttsToken)) return ErrNoAPIKey;
  std::string model = CloneModelOf(q.voice);
  if (model.empty()) model = kDefaultCloneModel;
  return Route{Via::DashScopeVoice, std::move(model)};
}

// ---- Router ----

Router::Router(std::shared_ptr<VoiceIndex> index, std::string dashScopeBase, std::shared_ptr<SpeechCache> cache)
    : index_(index ? std::move(index) : std::make_shared<VoiceIndex>()),
      dashScopeBase_(std::move(dashScopeBase)),
      cache_(std::move(cache)) {}

std::shared_ptr<Synthesizer> Router::build(const Route& r, const RouteQuery& q) const {
  switch (r.via) {
    case Via::Gateway:
      // The token is dereferenced unchecked: ChooseRoute yields Gateway only when q has one, so r
      // must have been chosen from this same q.
      return NewGatewayClientWithStyle(q.gatewayBase, *q.token, r.model, q.instructions, cache_);
    case Via::DashScopeVoice:
      return NewDashScopeVoiceClient(q.ttsToken, r.model, dashScopeBase_, cache_);
    case Via::Settings:
      break;
  }
  return NewClient(q.ttsProvider, q.ttsToken, dashScopeBase_, cache_);
}

base::Result<Router::Chosen> Router::ClientFor(const RouteQuery& q) {
  auto route = ChooseRoute(index_->Find(q.voice), q);
  if (!route) return route.error();
  std::string key;
  switch (route->via) {
    case Via::Gateway:
      // The base instruction is built into a gateway client, so each instruction needs a client of
      // its own.
      key = keyOf({"gateway", route->model, q.instructions});
      break;
    case Via::DashScopeVoice:
      key = keyOf({"dashscope-voice", route->model});
      break;
    case Via::Settings:
      key = keyOf({"settings"});
      break;
  }
  // "in" or "out" separates an empty token from none. The voice and the instructions are left out,
  // as a change of either would drop every client.
  const std::string from =
      keyOf({q.token.value_or(""), q.token ? "in" : "out", q.gatewayBase, q.ttsProvider, q.ttsToken, q.ttsModel});

  base::MutexLock l(mu_);
  if (from != builtFrom_) {
    clients_.clear();
    builtFrom_ = from;
  }
  if (const auto it = clients_.find(key); it != clients_.end()) return Chosen{std::move(*route), it->second};
  if (clients_.size() >= kMaxClients) clients_.clear();
  // Built under the lock, so two lines with the same key cannot each build one. Clients dropped
  // from the map live on while a caller holds them.
  std::shared_ptr<Synthesizer> c = build(*route, q);
  clients_.emplace(std::move(key), c);
  return Chosen{std::move(*route), std::move(c)};
}

base::Result<types::AudioRef> Router::Synthesize(const base::Context& ctx, const RouteQuery& q, const std::string& text,
                                                 const std::string& style) {
  auto chosen = ClientFor(q);
  if (!chosen) return chosen.error();
  if (chosen->route.via == Via::Gateway) return chosen->client->Synthesize(ctx, {text, q.voice, std::nullopt, style});
  return chosen->client->Synthesize(ctx, {text, q.voice});
}

}  // namespace tts
