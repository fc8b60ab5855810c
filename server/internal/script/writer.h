// The script writer: turns a virtual host and its products into typed lines of spoken Chinese by
// asking the language model, one whole round at a time, and writes the short spoken answers to
// viewers' comments.
//
// A round is one complete pass of speech for its products, meant to play in a loop: opening,
// keeping viewers, selling points, scene, reassurance, price, closing push, interaction,
// transitions and wrap-up. Rounds written during a broadcast are told what the viewers just heard
// so that they do not repeat it. The service keeps no state between calls: every operation may run
// on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "llm/llm.h"
#include "types/types.h"

namespace script {

// The model chose not to answer a comment. Compare with base::is, never by text.
extern const base::Error ErrSkipReply;
// A writer that does not do an operation (one that writes no numbered rounds, or answers no
// comments) fails it with this error. Compare with base::is.
extern const base::Error ErrNotOffered;

// The input of one round.
struct Request {
  types::ScriptRule Rule;                // the host (for room scripts one made by RoomRule)
  std::vector<types::Product> Products;  // rounds of a room carry one
  std::string Length;                    // length class key; empty or unknown means "full"
  int Round = 0;                         // the round being written; the stored script is round 0
  std::vector<std::vector<types::ScriptLine>> Previous;  // rounds already heard, oldest first
};

// The result of one round.
struct Round {
  std::vector<types::ScriptLine> Lines;  // parsed, filtered and capped; never empty without error
  bool Truncated = false;                // the answer was cut off; its unfinished line was dropped
  int GuardHits = 0;                     // lines in which the banned-word filter found something
  std::string FinishReason;              // as the model reported it; "" when none
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};

// What the room routes, the audition and the live loop ask of a script writer.
class Writer {
 public:
  virtual ~Writer() = default;
  // One full-length round without earlier rounds.
  virtual base::Result<std::vector<types::ScriptLine>> GenerateLines(
      const base::Context& ctx, const types::ScriptRule& rule,
      const std::vector<types::Product>& products) const = 0;
  // A numbered round of req's products, written against the rounds already heard.
  virtual base::Result<Round> GenerateRound(const base::Context& ctx, const Request& req) const = 0;
  // The spoken answer to a viewer's comment; ErrSkipReply when the model declines to answer.
  virtual base::Result<std::string> Reply(const base::Context& ctx, const types::ScriptRule& rule,
                                          const std::vector<types::Product>& products,
                                          const std::string& user, const std::string& comment) const = 0;

  // The texts of GenerateLines, in order.
  base::Result<std::vector<std::string>> Generate(const base::Context& ctx, const types::ScriptRule& rule,
                                                  const std::vector<types::Product>& products) const;
};

// The writer over a language model. The generator's richer capabilities (AsCompleter, then
// AsSystemGenerator) are used when it offers them.
std::shared_ptr<Writer> New(std::shared_ptr<const llm::Generator> gen);

// The speaking hint of a line type for the speech service; "" for 话术, "" and every other text.
std::string DeliveryHint(std::string_view lineType);

// The user prompt of a round.
std::string UserPrompt(const Request& req);

// Internal, exposed for tests.

// The default tone, used when a host has no usable style text.
inline constexpr std::string_view kDefaultTone = "语气热情亲切、有感染力，像和老朋友聊天。";

// The values a host's style template may use.
struct promptData {
  std::string Products;                    // the product block of the user prompt
  std::vector<types::Product> ProductList; // the request's products
  std::string RuleName;
  int DurationMin = 0;                     // always kDefaultTargetMinutes
  std::string Tone;                        // always the default tone
};

// Executes a style template over data; an error for a syntax error or an unknown field.
base::Result<std::string> render(std::string_view text, const promptData& data);
// The host persona line ("带货达人 · 女 · 青年 · 擅长美妆"); "" when nothing is known.
std::string hostPersona(const types::ScriptRule& rule);
// The product block of the user prompt.
std::string formatProducts(const std::vector<types::Product>& products);
// The style text of a request (template rendered, default tone on failure).
std::string styleText(const Request& req);
// The summary of earlier rounds that a new round must avoid; "" when there is none.
std::string summarizePrevious(const std::vector<std::vector<types::ScriptLine>>& previous);
// As summarizePrevious, with a budget of characters other than the usual 600.
std::string summarizePrevious(const std::vector<std::vector<types::ScriptLine>>& previous, std::size_t budget);
// The round instruction of the user prompt.
std::string roundInstruction(const Request& req);
// The system prompt of a round for a length class and a number of products.
std::string SkillPromptFor(std::string_view lengthKey, int products);
// The fixed base of every round's system prompt.
std::string_view baseRoundPrompt();
// Keeps at most cap lines, ending at a wrap-up or transition near the cap when there is one.
std::vector<types::ScriptLine> capLines(std::vector<types::ScriptLine> lines, int cap);

// Characters of a viewer comment that reach the model.
inline constexpr std::size_t kMaxReplyCommentRunes = 60;

// The comment reply writer, on any generator (it needs one that offers AsSystemGenerator).
base::Result<std::string> replyWith(const llm::Generator* gen, const base::Context& ctx,
                                    const types::ScriptRule& rule, const std::vector<types::Product>& products,
                                    const std::string& user, const std::string& comment);
// The fixed system prompt of a comment answer.
std::string_view replySystemPrompt();
// The user prompt of a comment answer: style, product material, the two tagged viewer fields.
std::string replyUserPrompt(const types::ScriptRule& rule, const std::vector<types::Product>& products,
                            std::string_view user, std::string_view comment);
// Viewer text made safe to put between tags: no tag marks, one line, at most n characters.
std::string untrusted(std::string_view text, std::size_t n);
// The model's answer reduced to one short spoken line.
std::string cleanReply(std::string_view raw);
// Whether a cleaned answer declines: empty, or the skip word with nothing but punctuation after it.
bool isSkipAnswer(std::string_view answer);

}  // namespace script
