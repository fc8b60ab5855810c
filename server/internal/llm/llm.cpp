/*
 * Sends chat requests to an HTTP completion endpoint and turns the reply into a Completion or an
 * error. The public calls differ only in the messages and options they pass to complete, which
 * fixes the deadline, encodes the body once and loops over doOnce with growing pauses. doOnce
 * makes a single exchange and decides whether its failure is worth repeating; complete acts on
 * that verdict. Reply text quoted in errors goes through snippet first, which takes out the API
 * key and limits the length.
 */
#include "llm/llm.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/text.h"

namespace llm {
namespace {

struct chatReq {
  std::string model;
  std::vector<message> messages;
  // Has to stay false: doOnce decodes the whole reply body as one JSON object, which a streamed
  // reply is not.
  bool stream = false;
  int maxTokens = 0;
  std::string reasoningEffort = "none";
  bool enableThinking = kNoThinking;
  static constexpr const char* json_name = "chatReq";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("model", &chatReq::model),
                      field("messages", &chatReq::messages),
                      field("stream", &chatReq::stream),
                      field("max_tokens", &chatReq::maxTokens, omitempty),
                      field("reasoning_effort", &chatReq::reasoningEffort),
                      field("enable_thinking", &chatReq::enableThinking)};
  }
};

struct respMessage {
  std::string content;
  static constexpr const char* json_name = "respMessage";
  static constexpr auto json_fields() { return std::tuple{base::json::field("content", &respMessage::content)}; }
};

struct respChoice {
  respMessage message;
  // Handed to the caller unexamined. An answer that stopped at the token limit still counts as
  // success here, so a caller who cares must look at FinishReason.
  std::string finishReason;
  static constexpr const char* json_name = "respChoice";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("message", &respChoice::message), field("finish_reason", &respChoice::finishReason)};
  }
};

struct respUsage {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  static constexpr const char* json_name = "respUsage";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("prompt_tokens", &respUsage::promptTokens),
                      field("completion_tokens", &respUsage::completionTokens)};
  }
};

struct chatResp {
  std::vector<respChoice> choices;
  respUsage usage;
  static constexpr const char* json_name = "chatResp";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("choices", &chatResp::choices), field("usage", &chatResp::usage)};
  }
};

// Releases a derived context when the call returns.
struct CancelOnExit {
  // Empty when the caller's context already had a deadline; the destructor then has nothing to
  // release.
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

bool blank(const std::string& s) { return base::trim_space(s).empty(); }

}  // namespace

// A blank system prompt is left out, while the user message is sent even when empty: ("  ", "hi")
// gives one message, ("be brief", "hi") gives two, system first.
std::vector<message> chatMessages(const std::string& system, const std::string& user) {
  std::vector<message> out;
  if (!blank(system)) out.push_back({"system", system});
  out.push_back({"user", user});
  return out;
}

// The outcome of one exchange. An empty err means completion is valid; retry has meaning only when
// err is set.
struct Client::Attempt {
  Completion completion;
  bool retry = false;
  base::Error err;
};

// Trailing slashes are stripped because complete appends "/chat/completions": a base ending in
// "/v1//" is kept as "/v1".
Client::Client(std::string baseURL, std::string apiKey, std::string model, Timing timing)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), model_(std::move(model)), timing_(std::move(timing)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // complete calls sleep without testing it, so an unset one must be filled in here.
  if (!timing_.sleep) timing_.sleep = base::sleep;
}

Client NewClient(const config::Config& cfg, Timing timing) {
  return Client(cfg.LLMBaseURL, cfg.LLMAPIKey, cfg.LLMModel, std::move(timing));
}

base::Result<std::string> Client::Generate(const base::Context& ctx, const std::string& prompt) const {
  base::Result<Completion> c = complete(ctx, {message{"user", prompt}}, Options{});
  if (!c) return c.error();
  return std::move(c).value().Content;
}

base::Result<std::string> Client::GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                                     const std::string& user) const {
  base::Result<Completion> c = complete(ctx, chatMessages(system, user), Options{});
  if (!c) return c.error();
  return std::move(c).value().Content;
}

base::Result<Completion> Client::Complete(const base::Context& ctx, const std::string& system,
                                          const std::string& user, Options opts) const {
  return complete(ctx, chatMessages(system, user), opts);
}

// Makes up to kMaxAttempts exchanges and returns the first success, or the first failure that
// doOnce marks as final.
base::Result<Completion> Client::complete(const base::Context& parent, const std::vector<message>& messages,
                                          Options opts) const {
  base::Context ctx = parent;
  CancelOnExit release;
  // The default timeout spans the whole call, all attempts and pauses together, not each attempt.
  // A deadline set by the caller is used as it is, whether shorter or longer.
  if (!parent.deadline()) {
    auto [c, cancel] = base::with_timeout(parent, timing_.defaultTimeout);
    ctx = c;
    release.cancel = cancel;
  }

  chatReq req;
  req.model = model_;
  req.messages = messages;
  // Zero or a negative MaxTokens selects the default.
  req.maxTokens = opts.MaxTokens > 0 ? opts.MaxTokens : kDefaultMaxTokens;
  std::string body;
  // The encoder may throw; callers expect failures in the Result, so the exception is turned into
  // an error here.
  try {
    body = base::json::encode(req);
  } catch (const std::exception& e) {
    return base::errorf("llm: marshal request: {}", base::Error::make(e.what()));
  }
  const std::string url = baseURL_ + "/chat/completions";

  base::Error last;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (n > 1) {
      // The pause doubles each time: the shift is 0 before attempt 2, giving kBaseBackoff, and 1
      // before attempt 3, giving twice that. The first attempt has no pause.
      base::Duration pause = kBaseBackoff * (1 << (n - 2));
      // The context is tested as well as the sleep's result, so a sleep that returns normally
      // after the context ended does not lead to another request. The context's error is
      // preferred, and the last attempt's error is kept in the text so the underlying cause is not
      // lost.
      if (base::Error werr = timing_.sleep(ctx, pause); werr || ctx.done()) {
        base::Error cerr = ctx.err() ? ctx.err() : werr;
        return base::errorf("llm: {} (last error: {})", cerr, last);
      }
    }
    Attempt a = doOnce(ctx, url, body);
    if (!a.err) return std::move(a.completion);
    // A final failure is returned as doOnce worded it, without the "giving up" text.
    if (!a.retry) return a.err;
    last = a.err;
  }
  return base::errorf("llm: giving up after {} attempts: {}", kMaxAttempts, last);
}

Client::Attempt Client::doOnce(const base::Context& ctx, const std::string& url, const std::string& body) const {
  base::http::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}},
      .body = body,
  };
  base::Result<base::http::Response> res = http_.do_request(ctx, req);
  if (!res) {
    const base::Error& err = res.error();
    // A request that cannot be built would fail the same way again, so it is not retried.
    if (base::http::failure_kind(err) == base::http::FailureKind::InvalidRequest) {
      return {{}, false, base::errorf("llm: build request: {}", err)};
    }
    // A read that failed part-way comes back here too; it is worth another attempt as long as
    // the call's context is live.
    return {{}, !ctx.done(), base::errorf("llm: request: {}", err)};
  }
  const base::http::Response& r = *res;
  // The order matters, since the 400 test would also match 5xx. Only server errors are retried;
  // every 4xx, 429 included, is final, and so is any other status but 200, such as 204 or 302.
  if (r.status >= 500) return {{}, true, base::errorf("llm: server error {}: {}", r.status, snippet(r.body))};
  if (r.status >= 400) return {{}, false, base::errorf("llm: client error {}: {}", r.status, snippet(r.body))};
  if (r.status != 200) return {{}, false, base::errorf("llm: unexpected status {}: {}", r.status, snippet(r.body))};

  chatResp resp;
  if (base::Error derr = base::json::decode(r.body, resp)) {
    // The decoder's message is made valid UTF-8 before it joins the text, and derr is wrapped so
    // that it stays available as the cause.
    std::string text = "llm: decode response: " + base::sanitize_utf8(derr.text()) + " (body: " + snippet(r.body) + ")";
    return {{}, false, base::Error::wrap(std::move(text), derr)};
  }
  // Must come before choices[0] is read below; further choices are ignored.
  if (resp.choices.empty()) {
    return {{}, false, base::errorf("llm: response has no choices (body: {})", snippet(r.body))};
  }
  Completion c;
  c.Content = std::move(resp.choices[0].message.content);
  c.FinishReason = std::move(resp.choices[0].finishReason);
  c.PromptTokens = resp.usage.promptTokens;
  c.CompletionTokens = resp.usage.completionTokens;
  return {std::move(c), false, base::Error()};
}

// The reply body as error texts show it: the API key replaced, surrounding white space trimmed,
// at most kSnippetBytes bytes cut between two characters with "…" after, valid UTF-8.
std::string Client::snippet(std::string_view raw) const {
  std::string body(raw);
  // An empty key would match at every position and the loop would never finish. Searching resumes
  // after the inserted mark, so the mark itself is never scanned. Replacement comes before the
  // cut, because a key straddling the limit would otherwise survive in part.
  if (!apiKey_.empty()) {
    static constexpr std::string_view kMark = "[redacted]";
    for (std::size_t at = body.find(apiKey_); at != std::string::npos; at = body.find(apiKey_, at + kMark.size())) {
      body.replace(at, apiKey_.size(), kMark);
    }
  }
  body = base::trim_space(body);
  if (body.size() <= kSnippetBytes) return base::sanitize_utf8(body);
  std::size_t end = 0;
  std::string_view rest(body);
  // Advances by whole characters: a three-byte one that starts two bytes before the limit is left
  // out entirely. The "…" is added on top of kSnippetBytes.
  while (end < body.size()) {
    std::size_t n = base::decode_rune(rest.substr(end)).size;
    if (end + n > kSnippetBytes) break;
    end += n;
  }
  return base::sanitize_utf8(std::string_view(body).substr(0, end)) + "…";
}

}  // namespace llm
