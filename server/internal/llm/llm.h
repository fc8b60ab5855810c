// The server's way to a language model: the small interfaces through which the script writer
// asks for text, and Client, a client of an OpenAI-compatible chat-completions endpoint with a
// bounded retry.
//
// Every call runs under its context: a caller's deadline bounds the whole call, waits included,
// and without one the call gets kDefaultTimeout. Cancelling the context ends a call at once, in
// the middle of a request or of a wait. Error texts begin with "llm: ", show at most 512 bytes
// of a reply (cut between characters, invalid UTF-8 replaced) and never hold the API key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace llm {

using namespace std::chrono_literals;

inline constexpr base::Duration kDefaultTimeout = 60s;
inline constexpr int kMaxAttempts = 3;
inline constexpr base::Duration kBaseBackoff = 300ms;
inline constexpr int kDefaultMaxTokens = 4096;
// The value "enable_thinking" is sent with.
inline constexpr bool kNoThinking = false;
// The most bytes of a reply body an error text shows.
inline constexpr std::size_t kSnippetBytes = 512;

struct Options {
  int MaxTokens = 0;  // 0 or less: kDefaultMaxTokens
};

struct Completion {
  std::string Content;       // the first choice's message content
  std::string FinishReason;  // the first choice's "finish_reason", as sent
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};

class SystemGenerator;
class Completer;

// A language model asked with one prompt. A model that can also be asked otherwise says so
// through the two capabilities, each nullptr when it lacks it (the model itself when it has it):
// a system prompt apart from the user's, and the whole completion with options.
class Generator {
 public:
  virtual ~Generator() = default;
  virtual base::Result<std::string> Generate(const base::Context& ctx, const std::string& prompt) const = 0;
  virtual const SystemGenerator* AsSystemGenerator() const { return nullptr; }
  virtual const Completer* AsCompleter() const { return nullptr; }
};

class SystemGenerator {
 public:
  virtual ~SystemGenerator() = default;
  virtual base::Result<std::string> GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                                       const std::string& user) const = 0;
};

class Completer {
 public:
  virtual ~Completer() = default;
  virtual base::Result<Completion> Complete(const base::Context& ctx, const std::string& system,
                                            const std::string& user, Options opts) const = 0;
};

// One chat message.
struct message {
  std::string role;
  std::string content;
  friend bool operator==(const message&, const message&) = default;
  static constexpr const char* json_name = "message";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("role", &message::role), field("content", &message::content)};
  }
};

// A "system" message when system is not blank (sent untrimmed), then always the "user" message.
std::vector<message> chatMessages(const std::string& system, const std::string& user);

// The clock-bound parts of a call, replaceable so tests need not wait.
struct Timing {
  // Waits d or until ctx ends; returns nil when the whole time passed, else the context's error.
  std::function<base::Error(const base::Context& ctx, base::Duration d)> sleep = base::sleep;
  // The bound of a call whose context has no deadline.
  base::Duration defaultTimeout = kDefaultTimeout;
};

class Client : public Generator, public SystemGenerator, public Completer {
 public:
  // baseURL loses every trailing "/"; the other values are kept as given.
  Client(std::string baseURL, std::string apiKey, std::string model, Timing timing = {});

  // One "user" message holding the prompt unchanged, default options; the completion's content.
  base::Result<std::string> Generate(const base::Context& ctx, const std::string& prompt) const override;
  // chatMessages of the two texts, default options; the completion's content.
  base::Result<std::string> GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                               const std::string& user) const override;
  // chatMessages of the two texts with opts; the whole completion.
  base::Result<Completion> Complete(const base::Context& ctx, const std::string& system, const std::string& user,
                                    Options opts) const override;
  const SystemGenerator* AsSystemGenerator() const override { return this; }
  const Completer* AsCompleter() const override { return this; }

 private:
  struct Attempt;
  base::Result<Completion> complete(const base::Context& ctx, const std::vector<message>& messages,
                                    Options opts) const;
  Attempt doOnce(const base::Context& ctx, const std::string& url, const std::string& body) const;
  std::string snippet(std::string_view body) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  base::http::Client http_;  // no time limit of its own: the context bounds every call
  Timing timing_;
};

// A client for the settings' chat-completions service: "llmBaseUrl" (trailing "/" removed),
// "llmApiKey" and "llmModel" (as stored).
Client NewClient(const config::Config& cfg, Timing timing = {});

}  // namespace llm
