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
  bool stream = false;
  int max_tokens = 0;
  std::string reasoning_effort = "none";
  bool enable_thinking = kNoThinking;
  static constexpr const char* json_name = "chatReq";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("model", &chatReq::model),
                      field("messages", &chatReq::messages),
                      field("stream", &chatReq::stream),
                      field("max_tokens", &chatReq::max_tokens, omitempty),
                      field("reasoning_effort", &chatReq::reasoning_effort),
                      field("enable_thinking", &chatReq::enable_thinking)};
  }
};

struct respMessage {
  std::string content;
  static constexpr const char* json_name = "respMessage";
  static constexpr auto json_fields() { return std::tuple{base::json::field("content", &respMessage::content)}; }
};

struct respChoice {
  respMessage message;
  std::string finish_reason;
  static constexpr const char* json_name = "respChoice";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("message", &respChoice::message), field("finish_reason", &respChoice::finish_reason)};
  }
};

struct respUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  static constexpr const char* json_name = "respUsage";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("prompt_tokens", &respUsage::prompt_tokens),
                      field("completion_tokens", &respUsage::completion_tokens)};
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
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

bool blank(const std::string& s) { return base::trim_space(s).empty(); }

}  // namespace

std::vector<message> chatMessages(const std::string& system, const std::string& user) {
  std::vector<message> out;
  if (!blank(system)) out.push_back({"system", system});
  out.push_back({"user", user});
  return out;
}

struct Client::Attempt {
  Completion completion;
  bool retry = false;
  base::Error err;
};

Client::Client(std::string baseURL_, std::string apiKey_, std::string model_, Timing timing_)
    : baseURL(std::move(baseURL_)), apiKey(std::move(apiKey_)), model(std::move(model_)), timing(std::move(timing_)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  if (!timing.sleep) timing.sleep = base::sleep;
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

base::Result<Completion> Client::complete(const base::Context& parent, const std::vector<message>& messages,
                                          Options opts) const {
  base::Context ctx = parent;
  CancelOnExit release;
  if (!parent.deadline()) {
    auto [c, cancel] = base::with_timeout(parent, timing.default_timeout);
    ctx = c;
    release.cancel = cancel;
  }

  chatReq req;
  req.model = model;
  req.messages = messages;
  req.max_tokens = opts.MaxTokens > 0 ? opts.MaxTokens : kDefaultMaxTokens;
  std::string body;
  try {
    body = base::json::encode(req);
  } catch (const std::exception& e) {
    return base::errorf("llm: marshal request: {}", base::Error::make(e.what()));
  }
  const std::string url = baseURL + "/chat/completions";

  base::Error last;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (n > 1) {
      base::Duration pause = kBaseBackoff * (1 << (n - 2));
      if (base::Error werr = timing.sleep(ctx, pause); werr || ctx.done()) {
        base::Error cerr = ctx.err() ? ctx.err() : werr;
        return base::errorf("llm: {} (last error: {})", cerr, last);
      }
    }
    Attempt a = doOnce(ctx, url, body);
    if (!a.err) return std::move(a.completion);
    if (!a.retry) return a.err;
    last = a.err;
  }
  return base::errorf("llm: giving up after {} attempts: {}", kMaxAttempts, last);
}

Client::Attempt Client::doOnce(const base::Context& ctx, const std::string& url, const std::string& body) const {
  base::http::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}},
      .body = body,
  };
  base::Result<base::http::Response> res = http.do_request(ctx, req);
  if (!res) {
    const base::Error& err = res.error();
    if (base::http::failure_kind(err) == base::http::FailureKind::InvalidRequest) {
      return {{}, false, base::errorf("llm: build request: {}", err)};
    }
    // A read that failed part-way comes back here too; it is worth another attempt as long as
    // the call's context is live.
    return {{}, !ctx.done(), base::errorf("llm: request: {}", err)};
  }
  const base::http::Response& r = *res;
  if (r.status >= 500) return {{}, true, base::errorf("llm: server error {}: {}", r.status, snippet(r.body))};
  if (r.status >= 400) return {{}, false, base::errorf("llm: client error {}: {}", r.status, snippet(r.body))};
  if (r.status != 200) return {{}, false, base::errorf("llm: unexpected status {}: {}", r.status, snippet(r.body))};

  chatResp resp;
  if (base::Error derr = base::json::decode(r.body, resp)) {
    std::string text = "llm: decode response: " + base::sanitize_utf8(derr.text()) + " (body: " + snippet(r.body) + ")";
    return {{}, false, base::Error::wrap(std::move(text), derr)};
  }
  if (resp.choices.empty()) {
    return {{}, false, base::errorf("llm: response has no choices (body: {})", snippet(r.body))};
  }
  Completion c;
  c.Content = std::move(resp.choices[0].message.content);
  c.FinishReason = std::move(resp.choices[0].finish_reason);
  c.PromptTokens = resp.usage.prompt_tokens;
  c.CompletionTokens = resp.usage.completion_tokens;
  return {std::move(c), false, base::Error()};
}

// The reply body as error texts show it: the API key replaced, surrounding white space trimmed,
// at most kSnippetBytes bytes cut between two characters with "…" after, valid UTF-8.
std::string Client::snippet(std::string_view raw) const {
  std::string body(raw);
  if (!apiKey.empty()) {
    static constexpr std::string_view mark = "[redacted]";
    for (std::size_t at = body.find(apiKey); at != std::string::npos; at = body.find(apiKey, at + mark.size())) {
      body.replace(at, apiKey.size(), mark);
    }
  }
  body = base::trim_space(body);
  if (body.size() <= kSnippetBytes) return base::sanitize_utf8(body);
  std::size_t end = 0;
  std::string_view rest(body);
  while (end < body.size()) {
    std::size_t n = base::decode_rune(rest.substr(end)).size;
    if (end + n > kSnippetBytes) break;
    end += n;
  }
  return base::sanitize_utf8(std::string_view(body).substr(0, end)) + "…";
}

}  // namespace llm
