// Which provider speaks a voice. The cloned voices stored here live in a VoiceIndex (voice id →
// the service that made it and its model) that is filled from the database once and refreshed by
// whoever adds or removes a voice, so speaking a line reads no database. A Router picks the route
// of each line from the index, the sign-in and the settings, and keeps the client of every route
// it has used: a client is built once for its provider, key or token, model and base instruction,
// and the kept ones are dropped when the sign-in or the settings they were built from change.
//
// Both may be used by any number of tasks at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "tts/speech_cache.h"
#include "tts/tts.h"
#include "types/types.h"

namespace tts {

// A cloud voice is asked for while nobody is signed in: "请先登录云端账号".
extern const base::Error ErrCloudLoginNeeded;

// The model a cloned voice speaks with when neither its record nor its id names one.
inline constexpr char kDefaultCloneModel[] = "cosyvoice-v3-plus";

// A stored cloned voice as the router needs it.
struct StoredVoice {
  std::string provider;  // "cloud" for the account's gateway; anything else is DashScope
  std::string model;     // as stored; may be empty
};

class VoiceIndex {
 public:
  VoiceIndex() = default;
  explicit VoiceIndex(const std::vector<types::ClonedVoice>& voices) { Reset(voices); }

  // Replaces the whole index with voices (the database's list after a change).
  void Reset(const std::vector<types::ClonedVoice>& voices) EXCLUDES(mu_);
  std::optional<StoredVoice> Find(const std::string& voiceID) const EXCLUDES(mu_);
  std::size_t Size() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, StoredVoice> byID_ GUARDED_BY(mu_);
};

// Where a line goes: the account's model gateway, DashScope's service for cloned voices, or the
// provider of the settings (which takes neither a base instruction nor a style).
enum class Via { Gateway, DashScopeVoice, Settings };

struct Route {
  Via via = Via::Settings;
  std::string model;  // the gateway's or the cloned voice's model; empty for the settings' provider
};

// What one line's route depends on besides the index.
struct RouteQuery {
  std::string voice;                 // the voice to speak with (the settings' when the request has none)
  std::optional<std::string> token;  // the account's session token, while signed in
  std::string gatewayBase;           // the account's model gateway
  std::string ttsProvider;           // the settings' provider, key and model
  std::string ttsToken;
  std::string ttsModel;
  std::string instructions;  // the base instruction (the gateway's alone takes it)
};

// The route of q's voice. A voice stored here speaks through the service that made it (a cloud
// voice needs the sign-in, ErrCloudLoginNeeded; a DashScope one the key, ErrNoAPIKey), with its
// stored model or kDefaultCloneModel. A voice that is not stored: a built-in one goes through the
// gateway while signed in (with the settings' model), else through the settings' provider; one
// that looks cloned only DashScope can know (the model its id names, else kDefaultCloneModel;
// ErrNoAPIKey without a key), never the gateway.
base::Result<Route> ChooseRoute(const std::optional<StoredVoice>& stored, const RouteQuery& q);

class Router {
 public:
  Router(std::shared_ptr<VoiceIndex> index, std::string dashScopeBase = kDashScopeDefaultBase,
         std::shared_ptr<SpeechCache> cache = nullptr);

  // The route of q and its client, built now or kept from an earlier line.
  struct Chosen {
    Route route;
    std::shared_ptr<Synthesizer> client;
  };
  base::Result<Chosen> ClientFor(const RouteQuery& q) EXCLUDES(mu_);

  // text in q's voice through its route; the style goes to the gateway alone.
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const RouteQuery& q, const std::string& text,
                                           const std::string& style);

  const std::shared_ptr<VoiceIndex>& Index() const { return index_; }

  // The most clients kept at once; one more drops them all (base instructions of auditions vary).
  static constexpr std::size_t kMaxClients = 32;

 private:
  std::shared_ptr<Synthesizer> build(const Route& r, const RouteQuery& q) const;

  const std::shared_ptr<VoiceIndex> index_;
  const std::string dashScopeBase_;
  const std::shared_ptr<SpeechCache> cache_;
  base::Mutex mu_;
  std::string builtFrom_ GUARDED_BY(mu_);  // the sign-in and settings the kept clients were built from
  std::map<std::string, std::shared_ptr<Synthesizer>, std::less<>> clients_ GUARDED_BY(mu_);
};

}  // namespace tts
