/*
 * Turns a voice sample into a cloned voice id by one of two routes, and holds the rules on voice
 * names and ids that go with them. The DashScope route puts the sample into the request itself as
 * base64, and both its calls go through exchange. The gateway route first asks whether cloning is
 * open, then uploads the sample to the cloud drive, posts a job with its address and removes the
 * upload when CreateVoice returns. Outside text is redacted before it enters an error message,
 * since those messages are worded for the user.
 */
#include "tts/clone.h"

#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"

namespace tts {

namespace {

// 65536 bytes; the capabilities answer is a short record, so it gets its own limit instead of
// kMaxReplyBytes.
constexpr std::size_t kCapabilitiesReplyBytes = 64 << 10;
constexpr std::size_t kBodyTextBytes = 200;
constexpr char kEnrollmentModel[] = "voice-enrollment";
constexpr const char* kDefaultCloneTarget = config::DefaultCloneTarget;

// DashScope's enrollment records.
struct enrollInput {
  // The two actions fill different fields: deleting sets only Action and VoiceID, and the others
  // stay empty and are marked omitempty.
  std::string Action{}, TargetModel{}, Prefix{}, Audio{}, VoiceID{};
  static constexpr const char* json_name = "enrollInput";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("action", &enrollInput::Action, omitempty),
                      field("target_model", &enrollInput::TargetModel, omitempty),
                      field("prefix", &enrollInput::Prefix, omitempty), field("audio", &enrollInput::Audio, omitempty),
                      field("voice_id", &enrollInput::VoiceID, omitempty)};
  }
};

struct enrollRequest {
  std::string Model;
  enrollInput Input;
  static constexpr const char* json_name = "enrollRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("model", &enrollRequest::Model), field("input", &enrollRequest::Input)};
  }
};

struct enrollOutput {
  std::string VoiceID, Status, TargetModel;
  static constexpr const char* json_name = "enrollOutput";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("voice_id", &enrollOutput::VoiceID), field("status", &enrollOutput::Status),
                      field("target_model", &enrollOutput::TargetModel)};
  }
};

// Serves successes and refusals alike: exchange reads Message when the status is not 2xx, and
// CreateVoice quotes Code and Message when a 2xx reply brings no voice id.
struct enrollResponse {
  enrollOutput Output;
  std::string Code, Message, RequestID;
  static constexpr const char* json_name = "enrollResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("output", &enrollResponse::Output), field("code", &enrollResponse::Code),
                      field("message", &enrollResponse::Message), field("request_id", &enrollResponse::RequestID)};
  }
};

// The gateway's job records.
struct gatewayJobRequest {
  std::string Model, TargetModel, PreferredName, SampleURL;
  static constexpr const char* json_name = "gatewayJobRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("model", &gatewayJobRequest::Model), field("target_model", &gatewayJobRequest::TargetModel),
                      field("preferred_name", &gatewayJobRequest::PreferredName),
                      field("sample_url", &gatewayJobRequest::SampleURL)};
  }
};

struct jobData {
  std::string Status, Voice;
  static constexpr const char* json_name = "jobData";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("status", &jobData::Status), field("voice", &jobData::Voice)};
  }
};

struct jobErrorDetails {
  std::string ProviderCode, ProviderMessage;
  static constexpr const char* json_name = "jobErrorDetails";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("provider_code", &jobErrorDetails::ProviderCode),
                      field("provider_message", &jobErrorDetails::ProviderMessage)};
  }
};

struct jobError {
  std::string Code, Message;
  jobErrorDetails Details;
  static constexpr const char* json_name = "jobError";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &jobError::Code), field("message", &jobError::Message),
                      field("details", &jobError::Details)};
  }
};

// Data and Error are optional so that CreateVoice can tell a reply without an error record from
// one whose error record is empty.
struct gatewayJobResponse {
  std::optional<jobData> Data;
  std::optional<jobError> Error;
  std::string RequestID;
  static constexpr const char* json_name = "gatewayJobResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("data", &gatewayJobResponse::Data), field("error", &gatewayJobResponse::Error),
                      field("request_id", &gatewayJobResponse::RequestID)};
  }
};

struct capabilitiesData {
  // Starts false, so a data record that leaves it unset counts as not ready in checkReady.
  bool Ready = false;
  std::string Reason;
  static constexpr const char* json_name = "capabilitiesData";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("ready", &capabilitiesData::Ready), field("reason", &capabilitiesData::Reason)};
  }
};

struct capabilitiesResponse {
  std::optional<capabilitiesData> Data;
  static constexpr const char* json_name = "capabilitiesResponse";
  static constexpr auto json_fields() { return std::tuple{base::json::field("data", &capabilitiesResponse::Data)}; }
};

// Outside text fit for an error: the caller's key masked wherever it appears, then redacted.
std::string scrub(std::string text, const std::string& secret = {}) {
  // An empty secret is found at every position, so without this check the loop would insert
  // asterisks for ever.
  if (!secret.empty()) {
    // The search resumes behind the three asterisks just written, so it ends even for a secret
    // made of asterisks. With secret "abc", "key=abc!" becomes "key=***!".
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return base::redact_reason(text);
}

// A reply body for an error text: at most 200 bytes, "…" after a cut, scrubbed.
std::string bodyText(std::string body, const std::string& secret = {}) {
  if (body.size() > kBodyTextBytes) body = body.substr(0, kBodyTextBytes) + "…";
  return scrub(std::move(body), secret);
}

// Counts in units of 1048576 bytes, like the size limits: 11010048 bytes print as "10.5".
std::string megabytes(std::size_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / (1024.0 * 1024.0)); }

bool is2xx(int status) { return status >= 200 && status <= 299; }

std::string lower(std::string_view s) { return base::to_lower_ascii(s); }

}  // namespace

// ---- Voice ids ----

bool IsClonedVoice(std::string_view voice) { return lower(base::trim_space(voice)).starts_with("cosyvoice-"); }

// The "-" after the model name is required, so "cosyvoice-v3-plus-x1" gives "cosyvoice-v3-plus",
// while "cosyvoice-v3-plusx1" and the bare model name give "". The size is compared first because
// v[m.size()] must lie inside the id.
std::string CloneModelOf(std::string_view voice) {
  const std::string v = lower(base::trim_space(voice));
  for (std::string_view m : kCloneModels) {
    if (v.size() > m.size() && v.starts_with(m) && v[m.size()] == '-') return std::string(m);
  }
  return {};
}

// Other characters are skipped, not replaced: "My Voice 2024!" becomes "myvoice202", and a name
// written wholly in Chinese becomes "quillon". Different names can therefore share a result, so it
// does not identify a voice.
std::string PreferredName(std::string_view name) {
  std::string out;
  for (char c : lower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      if (out.size() == 10) break;
    }
  }
  return out.empty() ? std::string("quillon") : out;
}

// ---- DashScope ----

namespace {

// Sends one enrollment request for both CreateVoice and DeleteVoice. It fails when no reply came
// or the status is not 2xx. A 2xx reply whose body does not decode yields an empty record, not an
// error, so a caller that needs a field must check it, as CreateVoice does with the voice id.
base::Result<enrollResponse> exchange(const base::Context& ctx, const DashScopeCloner& c, const enrollRequest& req) {
  base::http::Request hr{.method = "POST",
                         .url = c.endpoint,
                         .headers = {{"Authorization", "Bearer " + c.apiKey}, {"Content-Type", "application/json"}},
                         .body = base::json::encode(req),
                         .body_read_limit = kMaxReplyBytes};
  base::Result<base::http::Response> resp = c.hc.do_request(ctx, hr);
  if (!resp) return base::errorf("无法连接声音克隆服务: {}", resp.error());
  enrollResponse out;
  // decode returns an error when it fails; the record is then reset so that fields filled before
  // the failure are not used.
  if (base::json::decode(resp->body, out)) out = enrollResponse{};
  if (is2xx(resp->status)) return out;
  // The service's own message is preferred; without one, the start of the raw body stands in. The
  // key is masked in both cases, as the service might echo it.
  const std::string detail =
      !out.Message.empty() ? scrub(out.Message, c.apiKey) : bodyText(std::move(resp->body), c.apiKey);
  return base::errorf("声音克隆服务返回 {}: {}", resp->status, detail);
}

}  // namespace

// The key, an empty sample and the size are checked before anything is sent. The limit applies to
// the raw audio; base64 adds a third, so a sample of 10 MB makes a request of over 13 MB.
base::Result<CloneResult> DashScopeCloner::CreateVoice(const base::Context& ctx, const std::string& name,
                                                       const std::string& audio, const std::string& mime) {
  if (base::trim_space(apiKey).empty()) return ErrNoAPIKey;
  if (audio.empty()) return base::Error::make("声音样本为空");
  if (audio.size() > kMaxCloneSampleBytes) {
    return base::errorf("声音样本过大（{} MB），请控制在 10 MB 以内", megabytes(audio.size()));
  }
  // The audio travels as a data URI, "data:audio/wav;base64,...", with audio/wav assumed when the
  // caller gives no MIME type.
  enrollRequest req{
      model,
      {.Action = "create_voice",
       .TargetModel = targetModel,
       .Prefix = PreferredName(name),
       .Audio = "data:" + (mime.empty() ? std::string("audio/wav") : mime) + ";base64," + base::base64_encode(audio)}};
  base::Result<enrollResponse> out = exchange(ctx, *this, req);
  if (!out) return out.error();
  // The voice id decides success. The model the service names is taken over the one asked for,
  // which fills in only when the reply has none.
  if (!out->Output.VoiceID.empty()) {
    return CloneResult{out->Output.VoiceID, out->Output.TargetModel.empty() ? targetModel : out->Output.TargetModel};
  }
  return base::errorf("声音克隆失败：服务未返回 voice_id（{} {}）", scrub(out->Code, apiKey),
                      scrub(out->Message, apiKey));
}

// Succeeds on any 2xx status; the contents of the reply are not looked at.
base::Error DashScopeCloner::DeleteVoice(const base::Context& ctx, const std::string& voiceID) {
  if (base::trim_space(apiKey).empty()) return ErrNoAPIKey;
  enrollRequest req{model, {.Action = "delete_voice", .VoiceID = voiceID}};
  base::Result<enrollResponse> out = exchange(ctx, *this, req);
  return out ? base::Error() : out.error();
}

std::unique_ptr<DashScopeCloner> NewDashScopeCloner(std::string apiKey, const std::string& base) {
  auto c = std::make_unique<DashScopeCloner>();
  c->apiKey = std::move(apiKey);
  // Plain concatenation: the path begins with a slash, so base must not end with one.
  c->endpoint = base + kDashScopeClonePath;
  c->model = kEnrollmentModel;
  c->targetModel = kDefaultCloneTarget;
  c->hc = base::http::Client(base::http::Client::Options{.timeout = kDashScopeCloneTimeout});
  return c;
}

std::unique_ptr<Synthesizer> NewDashScopeVoiceClient(std::string apiKey, std::string model, const std::string& base,
                                                     std::shared_ptr<SpeechCache> cache) {
  auto p = std::make_unique<dashScopeProvider>();
  p->apiKey = std::move(apiKey);
  // Only a blank model is replaced; any other is passed on untrimmed. The parameter base does not
  // get in the way of base::trim_space, because a name before "::" is looked up among namespaces
  // and types only.
  p->model = base::trim_space(model).empty() ? std::string(kDefaultCloneTarget) : std::move(model);
  p->endpoint = base + kDashScopeVoicePath;
  p->format = "mp3";
  p->sampleRate = 24000;
  p->hc = base::http::Client(base::http::Client::Options{.timeout = std::chrono::seconds(60)});
  return newCachingClient(std::move(p), std::move(cache));
}

// ---- Gateway ----

std::string cloneIdempotencyKey(std::string_view name, std::string_view target, std::string_view sampleURL,
                                std::string_view audio) {
  base::Sha256 h;
  // The length is given because a string_view made from the pointer alone would stop at the NUL
  // and be empty. The separators keep the fields apart: name "ab" with target "c" hashes
  // differently from name "a" with target "bc".
  const std::string_view nul("\0", 1);
  h.update(name);
  h.update(nul);
  h.update(target);
  h.update(nul);
  h.update(sampleURL);
  h.update(nul);
  h.update(audio);
  return base::hex_lower(h.finish());
}

// The order matters: the exact codes win over the message, then a rejection gets advice on
// recording a better sample, then the message stands alone, and the code is used only when there
// is no message. The code is compared without regard to case, but "rejected" in the message must
// be in lower case.
std::string cloneErrorHint(std::string_view code, std::string_view msg) {
  const std::string lc = lower(code);
  if (lc == "enrollment_uncertain") return "云端未能确认复刻结果，请稍后重试";
  if (lc == "voice_enrollment_disabled" || lc == "channel_unavailable") return "云端声音复刻服务暂未开放，请稍后再试";
  if (lc.find("provider_rejected") != std::string::npos || msg.find("rejected") != std::string_view::npos) {
    return std::string(msg) + "（请用一段 10～20 秒、安静环境的真人清晰人声,避免背景音乐或合成音）";
  }
  if (!msg.empty()) return std::string(msg);
  return std::string(code);
}

std::string capabilitiesURL(std::string_view jobsURL) {
  if (!jobsURL.ends_with("/jobs")) return {};
  // 5 is the length of "/jobs", so "/v1/jobs" becomes "/v1/capabilities?model=voice-enrollment".
  return std::string(jobsURL.substr(0, jobsURL.size() - 5)) + "/capabilities?model=" + kEnrollmentModel;
}

// A check ahead of the upload, which stops the job only when the gateway plainly says it is not
// ready. A jobs address without the "/jobs" ending has no capabilities address, so the check is
// skipped; a failed request, a status outside 2xx or an unreadable body passes too.
base::Error GatewayCloner::checkReady(const base::Context& ctx) const {
  const std::string url = capabilitiesURL(jobsURL);
  if (url.empty()) return {};
  base::Result<base::http::Response> resp =
      hc.do_request(ctx, base::http::Request{.method = "GET",
                                             .url = url,
                                             .headers = {{"Authorization", "Bearer " + token}},
                                             .body_read_limit = kCapabilitiesReplyBytes});
  // Anything but a clear "not ready" lets the job decide.
  if (!resp || !is2xx(resp->status)) return {};
  capabilitiesResponse caps;
  if (base::json::decode(resp->body, caps)) return {};
  if (!caps.Data || caps.Data->Ready) return {};
  const std::string& reason = caps.Data->Reason;
  base::logf("[voiceclone] gateway capabilities: ready=false reason={}", base::redact_reason(reason));
  // The raw reason is compared with the known codes; only the log line and the fallback text,
  // which print it, use the redacted form.
  if (reason == "model_not_allowed") return base::Error::make("声音克隆失败：当前账户未开通云端声音复刻");
  if (reason == "insufficient_user_quota") return base::Error::make("声音克隆失败：账户积分不足，请充值后再试");
  return base::errorf("声音克隆失败：云端声音复刻服务暂未开放（{}），请稍后再试", base::redact_reason(reason));
}

// Puts the sample where the gateway can fetch it: uploads the bytes, then asks the drive for a
// download address. On success the caller has to pass the result to dropSample; on failure nothing
// is handed over and this method has cleaned up itself.
base::Result<GatewayCloner::hostedSample> GatewayCloner::hostSample(const base::Context& ctx, const std::string& name,
                                                                    const std::string& audio) const {
  if (!drive) return base::Error::make("声音克隆失败：云盘不可用");
  base::Result<cloud::Uploaded> up =
      drive->UploadBytes(ctx, token, "声音克隆样本-" + base::trim_space(name) + ".wav", "audio/wav", audio);
  if (!up) return base::errorf("声音克隆失败：上传样本到云盘失败：{}", base::redact_reason(up.error().text()));
  if (up->file.ID.empty()) return base::Error::make("声音克隆失败：云盘未返回文件 id");
  // A reused file was in the drive before this upload and may belong to the user, so it is not
  // marked as owned and dropSample leaves it alone.
  hostedSample s{up->file.ID, "", !up->reused};
  base::Result<std::string> url = drive->DownloadURL(ctx, token, s.id);
  // Gathers both ways the address can fail, so that the upload is dropped in one place.
  base::Error failure;
  if (!url) {
    failure = url.error();
  } else if (!url->starts_with("https://")) {
    failure = base::Error::make("云盘下载地址不是 https");
  }
  if (failure) {
    // CreateVoice sets up its own cleanup only after a successful return, so the file has to be
    // removed here.
    dropSample(ctx, s);
    return base::errorf("声音克隆失败：上传样本到云盘失败：{}", base::redact_reason(failure.text()));
  }
  s.url = std::move(url).value();
  return s;
}

// Deletes an upload made for this job, and does nothing for a reused file, a missing id or no
// drive. A failed deletion is only logged, so it does not change the outcome of the cloning.
void GatewayCloner::dropSample(const base::Context& ctx, const hostedSample& s) const {
  if (!s.owned || s.id.empty() || !drive) return;
  // The caller may have given up; the temporary file is removed all the same.
  auto [dctx, cancel] = base::with_timeout(base::without_cancel(ctx), kDropSampleTimeout);
  base::Error err = drive->Delete(dctx, token, s.id);
  cancel();
  if (err) base::logf("[voiceclone] 删除云盘临时样本失败 file={}: {}", s.id, base::redact_reason(err.text()));
}

// The steps run from cheap to costly: local checks, readiness, upload, job. A refusal by
// checkReady therefore leaves nothing in the drive. The MIME type is ignored, as hostSample stores
// each sample as audio/wav.
base::Result<CloneResult> GatewayCloner::CreateVoice(const base::Context& ctx, const std::string& name,
                                                     const std::string& audio, const std::string&) {
  if (base::trim_space(token).empty()) return base::Error::make("请先登录云端账号后再进行声音克隆");
  if (audio.empty()) return base::Error::make("声音样本为空");
  if (audio.size() > kGatewayMaxSampleBytes) {
    return base::errorf("声音样本过大（{} MB），请控制在 7 MB 以内", megabytes(audio.size()));
  }
  if (base::Error err = checkReady(ctx)) return err;
  base::Result<hostedSample> sample = hostSample(ctx, name, audio);
  if (!sample) return sample.error();
  // Drops the sample on every return below, whether the job worked or not. It must live until the
  // job's reply is in, because the gateway fetches the audio from that address. Declared after
  // sample, the guard is destroyed before it, so its reference is still valid then.
  struct dropper {
    const GatewayCloner* c;
    const base::Context& ctx;
    const hostedSample& s;
    ~dropper() { c->dropSample(ctx, s); }
  } drop{this, ctx, *sample};

  const gatewayJobRequest job{kEnrollmentModel, targetModel, PreferredName(name), sample->url};
  // The idempotency key covers name, model, address and audio, so an identical job carries the
  // same key, while a changed download address makes a new one.
  base::http::Request req{.method = "POST",
                          .url = jobsURL,
                          .headers = {{"Content-Type", "application/json"},
                                      {"Authorization", "Bearer " + token},
                                      {"Idempotency-Key", cloneIdempotencyKey(name, targetModel, sample->url, audio)}},
                          .body = base::json::encode(job),
                          .body_read_limit = kMaxReplyBytes};
  base::Result<base::http::Response> resp = hc.do_request(ctx, req);
  if (!resp) return base::errorf("无法连接声音克隆服务: {}", resp.error());

  gatewayJobResponse out;
  // An unreadable body counts as an empty reply: no error record and no voice, so the status
  // decides below.
  if (base::json::decode(resp->body, out)) out = gatewayJobResponse{};
  // Blank records stand in for absent ones, so the fields can be read below without further
  // checks.
  const jobData data = out.Data.value_or(jobData{});
  const jobError jerr = out.Error.value_or(jobError{});
  std::string logMsg = jerr.Message;
  if (!jerr.Details.ProviderMessage.empty()) {
    logMsg += " / " + jerr.Details.ProviderCode + ": " + jerr.Details.ProviderMessage;
  }
  base::logf("[voiceclone] gateway enroll: status={} request_id={} voice={} code={} msg={}", resp->status,
             out.RequestID, base::quote(data.Voice), jerr.Code, base::redact_reason(logMsg));

  // An error record outranks the status, so a 200 reply that carries one still fails. A record
  // with a blank message and no code says nothing, and the status decides instead.
  if (out.Error && (!base::trim_space(jerr.Message).empty() || !jerr.Code.empty())) {
    // The provider's message is preferred to the gateway's own, which is used when the provider's
    // is blank.
    const std::string providerMsg = base::trim_space(jerr.Details.ProviderMessage);
    // Redacted before the hint is added, so an address in the message cannot swallow the hint.
    const std::string hint = cloneErrorHint(base::redact_reason(jerr.Code),
                                            base::redact_reason(providerMsg.empty() ? jerr.Message : providerMsg));
    const std::string requestID = base::trim_space(out.RequestID);
    if (!requestID.empty())
      return base::errorf("声音克隆失败：{}（request_id: {}）", hint, base::redact_reason(requestID));
    return base::errorf("声音克隆失败：{}", hint);
  }
  if (is2xx(resp->status)) {
    const std::string voice = base::trim_space(data.Voice);
    if (voice.empty()) return base::Error::make("声音克隆失败：服务未返回 voice");
    // The job record names no model, so the one asked for is reported.
    return CloneResult{voice, targetModel};
  }
  return base::errorf("声音克隆服务返回 {}: {}", resp->status, bodyText(std::move(resp->body)));
}

base::Error GatewayCloner::DeleteVoice(const base::Context&, const std::string&) { return {}; }

std::unique_ptr<GatewayCloner> NewGatewayCloner(std::string jobsURL, std::shared_ptr<const cloud::Client> drive,
                                                std::string token, std::string targetModel) {
  auto c = std::make_unique<GatewayCloner>();
  c->jobsURL = std::move(jobsURL);
  c->drive = std::move(drive);
  c->token = std::move(token);
  c->targetModel = std::move(targetModel);
  // This timeout covers the readiness check as well as the job, since both go through hc; upload
  // and deletion go through drive.
  c->hc = base::http::Client(base::http::Client::Options{.timeout = kGatewayCloneTimeout});
  return c;
}

}  // namespace tts
