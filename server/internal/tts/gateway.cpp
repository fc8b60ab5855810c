/*
 * Turns text into speech through a gateway's /audio/speech endpoint. A call first settles on a
 * model and voice, takes a slot from a semaphore that bounds concurrent calls, and then posts in a
 * loop until it has audio, a lasting refusal or no attempts left. Failed replies are sorted into
 * kinds, and the kind decides both whether to retry and which text the user sees. A refused stock
 * voice is swapped once for the model's default, and the swap is recorded in the trace. The
 * factory at the end wraps the provider in a caching client.
 */
#include "tts/gateway.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <tuple>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "tts/clone.h"
#include "tts/presets.h"

namespace tts {

namespace {

// Limit, in bytes, for quoting a raw reply body in an error when the body has no message of its
// own.
constexpr std::size_t kUpstreamBytes = 200;

// The speech request; keys in alphabetical order.
struct speechRequest {
  std::string Input, Instructions, Model, ResponseFormat, Voice;
  static constexpr const char* json_name = "speechRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    // Only the instructions key is dropped when empty; the others are sent whatever they hold.
    return std::tuple{field("input", &speechRequest::Input),
                      field("instructions", &speechRequest::Instructions, omitempty),
                      field("model", &speechRequest::Model), field("response_format", &speechRequest::ResponseFormat),
                      field("voice", &speechRequest::Voice)};
  }
};

// A string member of a JSON object; "" when absent or of another type.
std::string textAt(const base::json::Value& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The result points into obj, so it is valid only while obj lives unchanged; nullptr means absent
// or not an object.
const base::json::Value* objectAt(const base::json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Error texts from two places: the err fields come from a nested "error" object, the last two from
// the top level of the body.
struct errorFields {
  std::string errMessage, errCode, errType, message, code;
};

// A body that is not JSON gives empty fields rather than a failure, and callers then fall back to
// other text.
errorFields parseErrorBody(std::string_view body) {
  errorFields f;
  base::Result<base::json::Value> v = base::json::parse(body);
  if (!v) return f;
  if (const base::json::Value* e = objectAt(*v, "error")) {
    f.errMessage = textAt(*e, "message");
    f.errCode = textAt(*e, "code");
    f.errType = textAt(*e, "type");
  }
  f.message = textAt(*v, "message");
  f.code = textAt(*v, "code");
  return f;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Retry-After as whole seconds; 0 for none, a date or anything else.
base::Duration parseRetryAfter(std::string_view raw) {
  const std::string v = base::trim_space(raw);
  if (v.empty()) return base::Duration{0};
  std::int64_t secs = 0;
  const char* first = v.data();
  const char* last = v.data() + v.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over: "+5" gives 5
  // seconds.
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, secs);
  // Requiring ptr to reach the end rejects "3.5" and dates. A number too large for 64 bits sets ec
  // and also gives 0.
  if (ec != std::errc() || ptr != last || secs <= 0) return base::Duration{0};
  // Keeps the seconds small enough to count in 64-bit nanoseconds: the cap is 9223372036 seconds.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (secs > kMaxSecs) secs = kMaxSecs;
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(secs));
}

double jitter() {
  // One generator per thread, so concurrent calls need no lock; the result lies in [0, 1).
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool httpURL(std::string_view url) {
  const std::string lower = base::to_lower_ascii(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

// ---- Errors ----

std::string GatewayError::message() const {
  // The texts are for the user, so the upstream message is left out of them; it stays in Upstream.
  switch (Kind) {
    case KindThrottled:
      return "语音合成请求太频繁,已自动重试仍失败,请稍等几十秒再试";
    case KindConfig:
      return "语音服务暂时不可用(模型或渠道配置异常),请换一个合成模型/音色,或联系管理员";
    case KindBadVoice:
      return "所选音色不能用于当前合成模型,请在设置里换音色";
    case KindNoLogin:
      return "云端登录已失效,请重新登录后再试";
    case KindNoCredit:
      return "账户积分不足,请充值后再试";
    case KindForbidden:
      return "当前账号没有该语音模型的使用权限,请换一个合成模型或联系管理员";
    case KindNetwork:
      return "无法连接云端语音服务,请检查网络后重试";
    case KindUnknown:
      break;
  }
  // Without a code the status stands in, for example "HTTP 500".
  return fmt::format("语音合成失败(代码 {}),请稍后重试", Code.empty() ? fmt::format("HTTP {}", Status) : Code);
}

bool GatewayError::Permanent() const {
  // Has to come before the status test: a throttled reply usually has status 429, which is below
  // 500 and would otherwise count as permanent.
  if (Kind == KindThrottled || Kind == KindNetwork) return false;
  // Looks at the status, not the kind, so a configuration error sent with status 503 is still
  // worth a retry, while one sent with 404 is not.
  return Status < 500 && Status != 408;
}

// Returns the first text that is not blank, already trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string s = base::trim_space(t);
    if (!s.empty()) return s;
  }
  return {};
}

GatewayError newGatewayError(std::string_view body, int status) {
  const errorFields f = parseErrorBody(body);
  const std::string msg = firstNonEmpty({f.errMessage, f.message});
  // The nested code wins over the top-level one, and the error type is only the last resort.
  const std::string code = firstNonEmpty({f.errCode, f.code, f.errType});
  GatewayError e;
  e.Status = status;
  e.Code = code;
  std::string upstream = msg;
  if (upstream.empty()) {
    upstream = body.size() <= kUpstreamBytes ? std::string(body) : std::string(body.substr(0, kUpstreamBytes)) + "…";
  }
  // Redacted here, before the text reaches the log or the trace.
  e.Upstream = base::redact_reason(upstream);

  // Matching uses the parsed message and code only. A raw body quoted in Upstream does not
  // influence the kind.
  const std::string lm = base::to_lower_ascii(msg);
  const std::string lc = base::to_lower_ascii(code);
  // The order of the branches matters. A 429 whose code contains "insufficient" counts as missing
  // credit and is not retried, and a 404 that mentions a voice stays a configuration error,
  // because the loose match on "voice" comes last.
  if (status == 401) {
    e.Kind = KindNoLogin;
  } else if (status == 402 || contains(lc, "insufficient") || contains(lc, "quota_exceeded") ||
             contains(lm, "insufficient")) {
    e.Kind = KindNoCredit;
  } else if (status == 403) {
    e.Kind = KindForbidden;
  } else if (status == 429 || contains(lc, "throttl") || contains(lc, "ratelimit") || contains(lc, "rate_limit") ||
             contains(lm, "rate limit") || contains(lm, "throttl") || contains(lm, "rate quota")) {
    e.Kind = KindThrottled;
  } else if (status == 404 || contains(lm, "url error") || contains(lm, "please check url") ||
             contains(lc, "model_not_found") || contains(lc, "no_available") || contains(lc, "channel")) {
    e.Kind = KindConfig;
  } else if (contains(lm, "voice")) {
    e.Kind = KindBadVoice;
  } else {
    e.Kind = KindUnknown;
  }
  return e;
}

// ---- Slots ----

base::Result<gatewaySemaphore::hold> gatewaySemaphore::acquire(const base::Context& ctx) {
  // Checked before the free count, so a call that has already ended does not take a slot.
  if (ctx.done()) return ctx.err();
  {
    base::MutexLock lk(mu_);
    if (free_ > 0) {
      --free_;
      return hold(this);
    }
  }
  // The callback runs on the cancelling thread (or here, when the context has just ended).
  const base::Context::CallbackId id = ctx.on_done([this] {
    { base::MutexLock lk(mu_); }
    cv_.notify_all();
  });
  bool got = false;
  {
    base::MutexLock lk(mu_);
    ++waiting_;
    // Woken by a returned slot or by the end of the context; the condition is tested again on each
    // wake-up.
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return free_ > 0 || ctx.done(); });
    --waiting_;
    // When both happen at once the context wins and the slot stays free for another waiter.
    if (!ctx.done()) {
      --free_;
      got = true;
    }
  }
  // The callback refers to this object and must not outlive the wait. It is removed with mu_
  // released, since the callback takes that lock too.
  ctx.remove(id);
  if (!got) return ctx.err();
  return hold(this);
}

// Counts only callers that found no free slot and are still blocked.
int gatewaySemaphore::waiting() const {
  base::MutexLock lk(mu_);
  return waiting_;
}

void gatewaySemaphore::give() {
  {
    base::MutexLock lk(mu_);
    ++free_;
  }
  // Wakes all waiters: a single wake-up could go to one whose context has ended, which leaves
  // without the slot while the others sleep on.
  cv_.notify_all();
}

const std::shared_ptr<gatewaySemaphore>& gatewaySlots() {
  // Created on first use and shared by the whole process, so the limit covers all providers that
  // have no slots of their own.
  static const std::shared_ptr<gatewaySemaphore> slots = std::make_shared<gatewaySemaphore>(kGatewayMaxConcurrent);
  return slots;
}

// ---- Provider ----

ResolvedVoice resolveGateway(std::string_view model, std::string_view voice) {
  ResolvedVoice r{base::trim_space(model), base::trim_space(voice)};
  if (r.model.empty()) r.model = "cosyvoice-v3-plus";
  // Must precede the v3.5 rule: a cloned voice keeps its model. With "cosyvoice-v3.5-plus", the
  // voice "cosyvoice-v3.5-plus-y" passes unchanged, while a stock voice moves to
  // cosyvoice-v3-plus.
  if (IsClonedVoice(r.voice)) return r;
  if (isCosyV35(r.model)) r.model = "cosyvoice-v3-plus";
  if (!r.voice.empty()) {
    SystemVoices sv = systemVoices(r.model);
    // For a model without a known voice list the voice cannot be checked, so it is passed on and
    // the gateway decides.
    if (!sv.recognised) return r;
    for (const Voice& v : *sv.voices) {
      if (v.ID == r.voice) return r;
    }
  }
  // Reached with a blank voice or one that the model's list does not hold.
  r.voice = defaultVoiceFor(r.model);
  return r;
}

// Anything that does not mention wav is treated as mp3, including a missing type.
std::string extFromContentType(std::string_view contentType) { return contains(contentType, "wav") ? "wav" : "mp3"; }

std::string gatewayProvider::name() const {
  std::string n = "gateway:" + model;
  // Adds the first four digest bytes, eight hex digits, so providers with different instructions
  // get different names without the text appearing in them. A style passed to a single call is not
  // part of the name.
  if (!instructions.empty()) {
    const auto digest = base::sha256(instructions);
    n += ":" + base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
  }
  return n;
}

std::string gatewayProvider::defaultVoice() const { return defaultVoiceFor(model); }

base::Result<ProviderResult> gatewayProvider::synthesize(const base::Context& ctx, const std::string& text,
                                                         const std::string& voice) {
  return synthesizeStyled(ctx, text, voice, "");
}

base::Duration gatewayProvider::backoff(int attempt, base::Duration retryAfter) const {
  // The delay doubles with each attempt and is then scaled by a factor from 0.75 up to 1.25. With
  // a base of 1 s, attempt 3 shifts by 2 to 4 s and ends between 3 and 5 s.
  const base::Duration b = backoffBase > base::Duration{0} ? backoffBase : kGatewayBackoffBase;
  const int shift = attempt - 1;
  std::int64_t ns = 0;
  if (shift >= 0 && shift < 64) {
    const std::int64_t c = b.count();
    // The size is compared before shifting, because a shift past 63 bits would overflow; such a
    // delay becomes the largest value instead.
    ns = (shift < 63 && c <= (std::numeric_limits<std::int64_t>::max() >> shift))
             ? (c << shift)
             : std::numeric_limits<std::int64_t>::max();
  }
  const double scaled = static_cast<double>(ns) * (0.75 + 0.5 * jitter());
  const double cap = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  // A double at or above this cap does not fit into int64_t, and converting it would be undefined.
  base::Duration d{scaled >= cap ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(scaled)};
  // The server's wish is capped, and the longer of the two delays is used, so Retry-After can
  // lengthen the wait but not shorten it.
  const base::Duration ra = std::min(retryAfter, kGatewayMaxRetryAfter);
  return std::max(d, ra);
}

base::Error gatewayProvider::sleep(const base::Context& ctx, base::Duration d) const {
  if (sleepFn) {
    base::Error err = sleepFn(ctx, d);
    // A replacement sleep may report success although the context ended meanwhile, so that is
    // checked here.
    if (!err && ctx.done()) return ctx.err();
    return err;
  }
  return base::sleep(ctx, d);
}

base::Result<gatewayProvider::reply> gatewayProvider::post(const base::Context& ctx, const std::string& body) const {
  base::http::Request req{.method = "POST",
                          .url = base + "/audio/speech",
                          .headers = {{"Content-Type", "application/json"},
                                      {"Authorization", "Bearer " + token},
                                      {"Accept-Language", "zh-CN"}},
                          .body = body};
  base::Result<base::http::Response> resp = http.do_request(ctx, req);
  // Only a request that got no response is an error here. An HTTP error status is an ordinary
  // reply, judged by the caller.
  if (!resp) return resp.error();
  reply r;
  r.status = resp->status;
  r.contentType = resp->header("Content-Type");
  r.body = std::move(resp->body);
  r.retryAfter = parseRetryAfter(resp->header("Retry-After"));
  return r;
}

base::Result<ProviderResult> gatewayProvider::decodeJSONAudio(const base::Context& ctx, std::string_view body) const {
  base::Result<base::json::Value> v = base::json::parse(body);
  // A body labelled JSON that does not parse to an object is taken as the audio itself.
  if (!v || !v->is_object()) return ProviderResult{std::string(body), "mp3"};
  std::string b64 = textAt(*v, "b64_json");
  std::string url = textAt(*v, "url");
  // The top level is tried first, then the first element of "data"; embedded audio wins over an
  // address when both are given.
  if (b64.empty() && url.empty()) {
    auto it = v->find("data");
    if (it != v->end() && it->is_array() && !it->empty()) {
      b64 = textAt(it->front(), "b64_json");
      url = textAt(it->front(), "url");
    }
  }
  if (!b64.empty()) {
    base::Result<std::string> audio = base::base64_decode(base::trim_space(b64));
    if (!audio) return base::errorf("音频 base64 解码失败: {}", audio.error());
    return ProviderResult{std::move(audio).value(), "mp3"};
  }
  if (!url.empty()) {
    // The address comes from outside: fetched only over http or https, without the account token.
    if (!httpURL(url)) return base::Error::make("下载合成音频失败: 网关返回的音频地址无效");
    base::Result<base::http::Response> resp = http.do_request(ctx, base::http::Request{.method = "GET", .url = url});
    if (!resp) {
      // An address the client cannot turn into a request gets the same text as one with a wrong
      // scheme.
      if (base::http::failure_kind(resp.error()) == base::http::FailureKind::InvalidRequest) {
        return base::Error::make("下载合成音频失败: 网关返回的音频地址无效");
      }
      return base::errorf("下载合成音频失败: {}", resp.error());
    }
    if (resp->status / 100 != 2) return base::errorf("下载合成音频失败: HTTP {}", resp->status);
    return ProviderResult{std::move(resp->body), extFromContentType(resp->header("Content-Type"))};
  }
  // A successful status with neither audio nor address may still carry an error message, which is
  // passed on redacted.
  const errorFields f = parseErrorBody(body);
  const std::string msg = firstNonEmpty({f.errMessage, f.message});
  if (msg.empty()) return base::Error::make("网关未返回音频");
  return base::errorf("网关未返回音频: {}", base::redact_reason(msg));
}

base::Result<ProviderResult> gatewayProvider::synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                               const std::string& voice, const std::string& style) {
  const ResolvedVoice rv = resolveGateway(model, voice);
  const std::string requested = rv.voice;
  std::string current = rv.voice;

  const std::shared_ptr<gatewaySemaphore>& sem = slots ? slots : gatewaySlots();
  // The slot is held until the method returns, through retries, waits and any audio download, so a
  // call that is backing off still counts against the limit.
  base::Result<gatewaySemaphore::hold> slot = sem->acquire(ctx);
  if (!slot) return slot.error();

  int limit = kGatewayMaxAttempts;
  // The context can lower the number of attempts but not raise it; zero or less still allows one.
  if (std::optional<int> n = base::max_synth_attempts(ctx); n && *n < kGatewayMaxAttempts) limit = *n;
  if (limit <= 0) limit = 1;

  std::string instr = instructions;
  if (const std::string st = base::trim_space(style); !st.empty()) {
    if (!instr.empty()) instr += " ";
    instr += st;
  }

  bool substituted = false;
  std::optional<GatewayError> refusal;
  // The loop has no end condition because each pass returns or continues. Swapping the voice is
  // not tested against the limit, so it can add one request: with a limit of 1, a refused voice
  // leads to a second and last post.
  for (int attempt = 1;; ++attempt) {
    const std::string payload = base::json::encode(speechRequest{text, instr, rv.model, "mp3", current});
    base::Result<reply> r = post(ctx, payload);
    if (!r) {
      // A cancelled request also fails in transport, so the context is asked first and its error
      // reported instead of a network failure.
      if (ctx.done()) return ctx.err();
      base::Error cause = r.error();
      base::logf("[tts] gateway unreachable (attempt {}): {}", attempt, cause);
      if (attempt >= limit) {
        GatewayError e;
        e.Kind = KindNetwork;
        e.cause = cause;
        return base::Error::of(std::make_shared<GatewayError>(std::move(e)));
      }
      // No reply means no Retry-After, hence the zero.
      if (base::Error err = sleep(ctx, backoff(attempt, base::Duration{0}))) return err;
      continue;
    }
    if (r->status >= 200 && r->status <= 299) {
      base::Result<ProviderResult> audio =
          contains(r->contentType, "json")
              ? decodeJSONAudio(ctx, r->body)
              : base::Result<ProviderResult>(ProviderResult{std::move(r->body), extFromContentType(r->contentType)});
      // Audio that cannot be decoded or downloaded ends the call; it is not retried.
      if (!audio) return audio.error();
      // Set only after a voice swap. The trace is written once the default voice has actually
      // produced audio, and not every context carries a trace.
      if (refusal) {
        if (std::shared_ptr<synthTrace> trace = traceOf(ctx)) {
          trace->fallback = VoiceFallback{requested, current, refusal->Upstream};
        }
      }
      return audio;
    }
    GatewayError e = newGatewayError(r->body, r->status);
    base::logf("[tts] gateway synth failed (attempt {}): model={} voice={} status={} code={} upstream={}", attempt,
               rv.model, current, r->status, base::quote(e.Code), base::quote(e.Upstream));
    if (!e.Permanent() && attempt < limit) {
      if (base::Error err = sleep(ctx, backoff(attempt, r->retryAfter))) return err;
      continue;
    }
    // The swap happens at most once. A cloned voice is not replaced by a stock one, and a refused
    // default would only repeat the same request; those refusals go to the caller. A voice refusal
    // with a 5xx status uses up its retries first.
    if (e.Kind == KindBadVoice && !substituted && !IsClonedVoice(current) && current != defaultVoiceFor(rv.model)) {
      substituted = true;
      current = defaultVoiceFor(rv.model);
      refusal = std::move(e);
      continue;
    }
    return base::Error::of(std::make_shared<GatewayError>(std::move(e)));
  }
}

std::unique_ptr<gatewayProvider> newGatewayProvider(std::string baseURL, std::string token, std::string model,
                                                    std::string instructions) {
  auto p = std::make_unique<gatewayProvider>();
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  p->base = std::move(baseURL);
  p->token = std::move(token);
  p->model = base::trim_space(model).empty() ? std::string("cosyvoice-v3-plus") : std::move(model);
  p->instructions = base::trim_space(instructions);
  p->http = base::http::Client(base::http::Client::Options{.timeout = kGatewayTTSTimeout});
  return p;
}

// The returned client owns the new provider, while the cache is held through a shared pointer.
std::unique_ptr<Synthesizer> NewGatewayClientWithStyle(std::string baseURL, std::string token, std::string model,
                                                       std::string instructions, std::shared_ptr<SpeechCache> cache) {
  return newCachingClient(
      newGatewayProvider(std::move(baseURL), std::move(token), std::move(model), std::move(instructions)),
      std::move(cache));
}

}  // namespace tts
