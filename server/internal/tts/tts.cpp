/*
 * Turns a line of text into an audio file in a cache folder and calls the speech provider when the
 * folder holds no usable clip for it. A request is hashed into a key, the key's files are looked
 * up, and on a miss the provider's audio is checked, written under a temporary name, renamed and
 * reported to the bounded cache. The DashScope provider works in two steps, a POST that yields an
 * audio address and a GET that fetches it, each with its own retries. Whether a failure is retried
 * depends on how its error is wrapped: those marked by stop end the loop, plain ones let it go on.
 * A provider that used another voice says so through a trace in the context, which decides both
 * the file name and the report to the caller.
 */
#include "tts/tts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "audio/decode.h"
#include "base/crypto.h"
#include "base/folder_bound.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "tts/presets.h"

namespace fs = std::filesystem;

namespace tts {

namespace {

// The client puts a new trace under this key for each provider call and keeps a pointer to it, so
// it can read what the provider wrote after the call returns.
const base::ValueKey<std::shared_ptr<synthTrace>> kSynthTraceKey{"tts.synthTrace"};

// Counts bytes of the reply after redaction; the "…" is added on top of it.
constexpr std::size_t kReplyTextBytes = 200;

// DashScope's request and reply records.
struct dashScopeInput {
  std::string Text, Voice, Format;
  int SampleRate = 0;
  static constexpr const char* json_name = "dashScopeInput";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    // Only the text is sent in every case. The other fields are marked omitempty, so an empty
    // format and a sample rate of 0, as newDashScope leaves them, stay out of the request.
    return std::tuple{field("text", &dashScopeInput::Text), field("voice", &dashScopeInput::Voice, omitempty),
                      field("format", &dashScopeInput::Format, omitempty),
                      field("sample_rate", &dashScopeInput::SampleRate, omitempty)};
  }
};

struct dashScopeRequest {
  std::string Model;
  dashScopeInput Input;
  static constexpr const char* json_name = "dashScopeRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("model", &dashScopeRequest::Model), field("input", &dashScopeRequest::Input)};
  }
};

struct dashScopeAudio {
  std::string URL;
  static constexpr const char* json_name = "dashScopeAudio";
  static constexpr auto json_fields() { return std::tuple{base::json::field("url", &dashScopeAudio::URL)}; }
};

struct dashScopeOutput {
  dashScopeAudio Audio;
  static constexpr const char* json_name = "dashScopeOutput";
  static constexpr auto json_fields() { return std::tuple{base::json::field("audio", &dashScopeOutput::Audio)}; }
};

struct dashScopeResponse {
  dashScopeOutput Output;
  std::string Code, Message, RequestID;
  static constexpr const char* json_name = "dashScopeResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("output", &dashScopeResponse::Output), field("code", &dashScopeResponse::Code),
                      field("message", &dashScopeResponse::Message),
                      field("request_id", &dashScopeResponse::RequestID)};
  }
};

// A reply body for an error text: at most 200 bytes, "…" after a cut; the key never appears.
std::string replyText(std::string body, const std::string& apiKey) {
  // An empty key has to skip the loop: find matches an empty string at every position, so the body
  // would grow without end.
  if (!apiKey.empty()) {
    for (std::size_t at = body.find(apiKey); at != std::string::npos; at = body.find(apiKey, at)) {
      body.replace(at, apiKey.size(), "[redacted]");
      // Searching resumes behind the inserted text, so a key that happens to occur inside
      // "[redacted]" is not found again and again.
      at += std::strlen("[redacted]");
    }
  }
  // The cut comes after the redaction. The other way round, a key lying across byte 200 would be
  // cut in two, no longer match, and leave its first part in the error text.
  if (body.size() <= kReplyTextBytes) return body;
  return body.substr(0, kReplyTextBytes) + "…";
}

// The file extension a clip is cached under: the provider's when it is short and plain letters and
// digits (it may come from a reply), otherwise "wav".
std::string cacheExt(const std::string& ext) {
  if (ext.empty() || ext.size() > 8) return "wav";
  // The result becomes part of a file name, so a "/" or a "." must not get in: "mp3" is kept,
  // while "a/b" and "tar.gz" become "wav".
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "wav";
  }
  return ext;
}

// A transport failure is retried unless the request itself cannot be sent.
base::Error transportFailure(const base::Error& err) {
  // The stop mark makes withRetry give up after this attempt; the plain error returned below lets
  // it try again.
  if (base::http::failure_kind(err) == base::http::FailureKind::InvalidRequest) return stop(err);
  return err;
}

std::string errnoText(int e) {
  std::string r = std::strerror(e);
  // Lowers the first letter so the text reads on after the colon in osError: "No space left on
  // device" becomes "no space left on device".
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

base::Error osError(std::string_view op, const std::string& path, int e) {
  return base::Error::make(fmt::format("{} {}: {}", op, path, errnoText(e)));
}

// Writes audio under finalPath through a temporary file of the same folder.
base::Error writeClip(const std::string& dir, const std::string& key, const std::string& finalPath,
                      const std::string& audio) {
  if (base::Error err = base::make_dirs(dir, 0755)) return base::errorf("tts: create cache dir: {}", err);
  // Eight random bytes give 16 hex digits, so tasks writing the same key at once each have a
  // temporary file of their own.
  base::Result<std::string> rnd = base::random_bytes(8);
  if (!rnd) return base::errorf("tts: temp file: {}", rnd.error());
  // The ".tmp" ending matters: the name starts with the key and a dot like a finished clip's, and
  // cachedPath tells the two apart by this ending.
  std::string tmp = base::join_path(dir, key + "." + base::hex_lower(*rnd) + ".tmp");
  // O_EXCL makes the open fail if the name is already taken, so two writers never share one file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::errorf("tts: temp file: {}", osError("open", tmp, errno));
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from done until all are
  // written; a call interrupted by a signal is simply repeated.
  while (done < audio.size()) {
    ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it. The value is saved first because
      // close and unlink may overwrite errno.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::errorf("tts: write audio: {}", osError("write", tmp, e));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so it is checked before the rename; otherwise a damaged
  // clip could get its final name.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::errorf("tts: close audio: {}", osError("close", tmp, e));
  }
  // The rename replaces an existing clip of that name in one step, so a reader finds either the
  // old file or the complete new one. When two tasks make the same clip, the later rename wins.
  if (::rename(tmp.c_str(), finalPath.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::errorf("tts: finalize cache: {}", osError("rename", tmp, e));
  }
  return {};
}

}  // namespace

// ---- Context values ----

base::Context WithMaxAttempts(const base::Context& ctx, int n) { return base::with_max_synth_attempts(ctx, n); }

base::Context WithVoiceFallbackHook(const base::Context& ctx, base::VoiceFallbackHook fn) {
  return base::with_voice_fallback(ctx, std::move(fn));
}

// A hook that throws is only logged. Let through, the exception would reach the catch in
// client::Synthesize and turn a finished clip into a failure.
void ReportVoiceFallback(const base::Context& ctx, const VoiceFallback& fb) {
  base::VoiceFallbackHook hook = base::voice_fallback_hook(ctx);
  if (!hook) return;
  try {
    hook(fb);
  } catch (...) {
    base::logf("[tts] voice-fallback hook failed: {}", base::exception_text(std::current_exception()));
  }
}

std::shared_ptr<synthTrace> traceOf(const base::Context& ctx) {
  return ctx.value(kSynthTraceKey).value_or(nullptr);
}

// ---- Errors ----

bool IsPermanent(const base::Error& err) {
  // Looks at err itself and then at each cause; an error that answers false does not end the
  // search, since one further down may still answer true.
  for (base::Error e = err; e; e = e.cause()) {
    if (auto p = dynamic_cast<const PermanentCapable*>(e.node()); p && p->Permanent()) return true;
  }
  return false;
}

const base::Error ErrNoAPIKey =
    base::sentinel("声音克隆需要阿里云百炼（DashScope）API Key，请先在「声音克隆」页填写");

// No error stays no error; wrapped, it would become a failure without a cause.
base::Error stop(base::Error err) {
  if (!err) return err;
  return base::Error::of(std::make_shared<stopError>(std::move(err)));
}

// ---- Retries ----

base::Error withRetry(const base::Context& ctx, const std::function<base::Error()>& fn, const PauseFunc& pause) {
  base::Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      // The shift doubles the pause: attempt 2 waits 200 ms * 1, attempt 3 waits 200 ms * 2, so
      // three failures cost 600 ms of waiting.
      base::Duration d = kRetryBasePause * (1 << (attempt - 2));
      base::Error waited = pause ? pause(ctx, d) : base::sleep(ctx, d);
      // The context is asked before the pause's own result, so a wait cut short by cancellation is
      // reported with the context's error.
      if (ctx.done()) return ctx.err();
      if (waited) return waited;
    }
    base::Error err = fn();
    if (!err) return {};
    // Only the outermost error is examined. A stop error wrapped in another one by fn would be
    // retried like any plain failure, so the mark must be put on last.
    if (auto s = dynamic_cast<const stopError*>(err.node())) return s->inner();
    // Once the context has ended, its error replaces that of the attempt, and no further attempt
    // is made.
    if (ctx.done()) return ctx.err();
    last = err;
    if (attempt < kMaxAttempts)
      base::logf("[tts] attempt {}/{} failed, retrying: {}", attempt, kMaxAttempts, err.text());
  }
  return last;
}

// ---- Providers ----

base::Result<ProviderResult> unimplementedProvider::synthesize(const base::Context&, const std::string&,
                                                               const std::string&) {
  return base::errorf("tts: provider {} not implemented yet", base::quote(vendor_));
}

std::string unimplementedProvider::defaultVoice() const { return defaultVoiceFor(""); }

// This name goes into the cache key, so models do not share clips. An empty model and "qwen-tts"
// count as the same; changing what is returned here makes the clips already cached under the old
// name unreachable.
std::string dashScopeProvider::name() const {
  if (model.empty() || model == "qwen-tts") return "dashscope";
  return "dashscope:" + model;
}

std::string dashScopeProvider::defaultVoice() const {
  // The prefix is compared in lower case, so "Qwen-x" gets "Cherry" as well.
  if (model.empty() || base::to_lower_ascii(model).starts_with("qwen")) return "Cherry";
  return defaultVoiceFor(model);
}

base::Result<ProviderResult> dashScopeProvider::synthesize(const base::Context& ctx, const std::string& text,
                                                           const std::string& voice) {
  if (apiKey.empty()) return base::Error::make("tts: DashScope API key (TTSToken) is empty");
  dashScopeRequest body{model, {text, voice, format, sampleRate}};
  // Encoded once; each attempt sends the same payload.
  std::string payload = base::json::encode(body);

  std::string audioURL;
  base::Error err = withRetry(
      ctx,
      [&]() -> base::Error {
        base::http::Request req{.method = "POST",
                                .url = endpoint,
                                .headers = {{"Authorization", "Bearer " + apiKey},
                                            {"Content-Type", "application/json"}},
                                .body = payload,
                                .body_read_limit = kMaxReplyBytes};
        base::Result<base::http::Response> resp = hc.do_request(ctx, req);
        if (!resp) return transportFailure(resp.error());
        int status = resp->status;
        // A status of 500 or above is returned unmarked and so retried. Any other status but 200,
        // 429 included, is final.
        if (status >= 500) return base::errorf("tts: DashScope {}: {}", status, replyText(resp->body, apiKey));
        if (status != 200) return stop(base::errorf("tts: DashScope {}: {}", status, replyText(resp->body, apiKey)));
        dashScopeResponse out;
        if (base::Error derr = base::json::decode(resp->body, out)) {
          return stop(base::errorf("tts: decode response: {}", derr));
        }
        // A reply with status 200 can still lack an address; its code and message are then the
        // only explanation, so they go into the error.
        if (out.Output.Audio.URL.empty()) {
          return stop(base::errorf("tts: DashScope returned no audio url (code={} msg={})", base::quote(out.Code),
                                   base::quote(out.Message)));
        }
        audioURL = out.Output.Audio.URL;
        return {};
      },
      pause);
  if (err) return err;

  // The download has a retry loop of its own, so a failed GET does not repeat the synthesis: at
  // most three POSTs, then at most three GETs.
  base::Result<std::string> audio = download(ctx, audioURL);
  if (!audio) return audio.error();
  return ProviderResult{std::move(audio).value(), extFromURL(audioURL)};
}

base::Result<std::string> dashScopeProvider::download(const base::Context& ctx, const std::string& url) const {
  // The address comes out of the reply, so its scheme is checked before a request is made. The
  // lower-case copy serves only this check; the request uses the address as received.
  std::string lower = base::to_lower_ascii(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return base::Error::make("tts: download audio: the audio url is not http or https");
  }
  std::string audio;
  base::Error err = withRetry(
      ctx,
      [&]() -> base::Error {
        base::Result<base::http::Response> resp = hc.do_request(ctx, base::http::Request{.method = "GET", .url = url});
        if (!resp) return transportFailure(resp.error());
        int status = resp->status;
        if (status >= 500) return base::errorf("tts: download audio {}", status);
        if (status != 200) return stop(base::errorf("tts: download audio {}", status));
        // An empty body with status 200 is final, not retried.
        if (resp->body.empty()) return stop(base::Error::make("tts: downloaded audio is empty"));
        audio = std::move(resp->body);
        return {};
      },
      pause);
  if (err) return err;
  return audio;
}

std::unique_ptr<dashScopeProvider> newDashScope(std::string apiKey, const std::string& base) {
  auto p = std::make_unique<dashScopeProvider>();
  p->apiKey = std::move(apiKey);
  p->model = "qwen-tts";
  // The path begins with "/", so base must come without a slash at its end.
  p->endpoint = base + kQwenTTSPath;
  p->hc = base::http::Client(base::http::Client::Options{.timeout = std::chrono::seconds(30)});
  return p;
}

std::unique_ptr<provider> newProvider(const std::string& ttsProvider, const std::string& ttsToken,
                                      const std::string& dashScopeBase) {
  std::string name = base::to_lower_ascii(ttsProvider);
  if (name.empty() || name == "ali" || name == "qwen" || name == "aliyun" || name == "dashscope") {
    return newDashScope(ttsToken, dashScopeBase);
  }
  // Gets the name as the caller spelled it, not the lower-case copy, so error texts show the
  // configured value.
  return std::make_unique<unimplementedProvider>(ttsProvider);
}

// ---- Client ----

client::client(std::unique_ptr<provider> p, std::shared_ptr<SpeechCache> cache)
    : provider_(std::move(p)), cacheDir_(cache ? cache->dir() : defaultCacheDir()), cache_(std::move(cache)) {}

std::unique_ptr<Synthesizer> newCachingClient(std::unique_ptr<provider> p, std::shared_ptr<SpeechCache> cache) {
  return std::make_unique<client>(std::move(p), std::move(cache));
}

std::unique_ptr<Synthesizer> NewClient(const std::string& ttsProvider, const std::string& ttsToken,
                                       const std::string& dashScopeBase, std::shared_ptr<SpeechCache> cache) {
  return newCachingClient(newProvider(ttsProvider, ttsToken, dashScopeBase), std::move(cache));
}

std::string defaultCacheDir() {
  base::Result<std::string> dir = base::user_cache_dir();
  // A failed lookup of the user's folder and an empty answer are treated alike; a TMPDIR that is
  // set but empty counts as unset.
  std::string root = dir ? *dir : std::string();
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = (tmp && *tmp) ? tmp : "/tmp";
  }
  return base::join_path(root, "Quillon", "tts");
}

// Exceptions thrown on the way, by a provider for instance, become an error result, so callers
// have one way of failure to handle.
base::Result<types::AudioRef> client::Synthesize(const base::Context& ctx, const SpeechRequest& req) {
  try {
    return synthesizeStyled(ctx, req.Text, req.Voice, req.Style);
  } catch (...) {
    return base::errorf("tts: synthesis failed: {}", base::exception_text(std::current_exception()));
  }
}

base::Result<types::AudioRef> client::synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                       const std::string& voice, const std::string& style) {
  if (!provider_) return base::Error::make("tts: no speech provider");
  // A style of nothing but white space counts as none, and so shares its clip with the plain
  // delivery.
  const std::string st = base::trim_space(style);
  std::string keyText = text;
  if (!st.empty()) {
    // The zero byte sets the style apart from the text: "hi" spoken "sad" is keyed as "hi", a zero
    // byte and "style:sad", which ordinary text does not contain. Without a style the key is that
    // of the text alone.
    keyText.push_back('\0');
    keyText += "style:";
    keyText += st;
  }
  // The voice goes in as requested. An empty voice and the default voice given by name therefore
  // have separate clips.
  const std::string key = cacheKey(provider_->name(), voice, keyText);

  audio::RegisterCacheDir(cacheDir_);

  // With the bounded cache, only the names the key can have are examined; the folder is not read.
  if (std::optional<CacheHit> hit =
          cache_ ? cachedPath(cacheDir_, cache_->Candidates(key)) : cachedPath(cacheDir_, key)) {
    if (!hit->fallback) return types::AudioRef{text, hit->path, ""};
    // A fallback clip's hit leaves its time as it was written (its ten minutes run from then), so
    // nothing keeps a sweep from taking its file before the player holds it: the clip is handed
    // out with its bytes, and plays whatever becomes of the file. One gone meanwhile is made anew.
    types::AudioRef ref{text, hit->path, ""};
    if (base::Result<std::string> bytes = audio::audioData(ref)) {
      ref.Bytes = std::move(*bytes);
      // The file holds no record of the substitution beyond its name, so the report is put
      // together again from the requested voice and the provider's default one.
      ReportVoiceFallback(ctx, VoiceFallback{voice, provider_->defaultVoice(), ""});
      return ref;
    }
  }

  auto trace = std::make_shared<synthTrace>();
  base::Context child = base::with_value(ctx, kSynthTraceKey, trace);
  base::Result<ProviderResult> res =
      st.empty() ? provider_->synthesize(child, text, voice) : provider_->synthesizeStyled(child, text, voice, st);
  if (!res) return res.error();

  // Checked before anything is written; otherwise an unplayable reply would be stored and served
  // again on later requests.
  if (base::Error bad = audio::Validate(res->audio)) {
    return base::errorf("语音合成返回的不是可播放的音频({} 字节): {}", res->audio.size(), bad);
  }
  const std::string ext = cacheExt(res->ext);
  const bool fallback = trace->fallback.has_value();
  // The name is all that later marks a fallback clip: cachedPath looks for ".fallback." in it and
  // applies the ten-minute life. A key k gives "k.mp3" or "k.fallback.mp3".
  const std::string finalName = key + (fallback ? ".fallback." : ".") + ext;
  const std::string finalPath = base::join_path(cacheDir_, finalName);
  if (base::Error err = writeClip(cacheDir_, key, finalPath, res->audio)) return err;
  // Told only after the rename, when the file exists under the name given here.
  if (cache_) cache_->Added(finalName, res->audio.size());

  // Comes after the write, so a clip that could not be stored returns its error without a report.
  if (fallback) ReportVoiceFallback(ctx, *trace->fallback);
  return types::AudioRef{text, finalPath, ""};
}

// ---- Cache helpers ----

std::string cacheKey(std::string_view providerName, std::string_view voice, std::string_view keyText) {
  std::string data;
  // The lengths keep the borders between the parts: "ab","c" gives "2:ab1:c" and "a","bc" gives
  // "1:a2:bc", where plain joining would make both "abc". Any change to this format orphans every
  // clip cached so far.
  for (std::string_view part : {providerName, voice, keyText}) {
    data += std::to_string(part.size());
    data += ':';
    data += part;
  }
  return base::sha256_hex(data);
}

std::string extFromURL(std::string_view url) {
  // The query goes first because it may hold dots and slashes: "/a.b/clip.mp3?v=1.2" is cut to
  // "/a.b/clip.mp3", its last element is "clip.mp3", and the result is "mp3" rather than "2".
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

std::optional<CacheHit> cachedPath(const std::string& dir, const std::string& key) {
  const std::string prefix = key + ".";
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets ec, which skips the loop and ends as a miss.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  // A folder is read in no particular order; sorting makes the choice among several files of one
  // key repeatable. "k.fallback.wav" is tried before "k.mp3".
  std::sort(names.begin(), names.end());
  return cachedPath(dir, names);
}

std::optional<CacheHit> cachedPath(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.ends_with(".tmp")) continue;
    const std::string path = base::join_path(dir, name);
    std::error_code sec;
    fs::file_status st = fs::status(path, sec);
    // Names may be mere candidates, so one without a file is normal and passed over, as is a
    // folder of that name.
    if (sec || !fs::exists(st) || fs::is_directory(st)) continue;
    std::uintmax_t size = fs::file_size(path, sec);
    if (sec) continue;
    // An empty file can't be played; removing it lets the search go on and, if nothing else is
    // found, the clip be made anew.
    if (size == 0) {
      fs::remove(path, sec);
      continue;
    }
    const bool fallback = name.find(".fallback.") != std::string::npos;
    if (fallback) {
      fs::file_time_type mtime = fs::last_write_time(path, sec);
      if (sec) continue;
      // The age is counted from the modification time: a fallback clip 9 minutes old is served,
      // one 11 minutes old is deleted. This is why the touch below leaves fallback clips out.
      if (fs::file_time_type::clock::now() - mtime > kFallbackCacheTTL) {
        fs::remove(path, sec);
        continue;
      }
    }
    // Used now: the bound removes the least recently used clips first, and this order outlives
    // the process.
    if (!fallback) (void)base::touch_file(path);
    return CacheHit{path, fallback};
  }
  return std::nullopt;
}

}  // namespace tts
