// Trying things out without a live room: a script written for some products and returned
// without being stored, and a sample line spoken in a chosen voice and style on the shared player.
#include <chrono>
#include <tuple>
#include <vector>

#include "audio/decode.h"
#include "audio/player.h"
#include "base/context.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "httpapi/server.h"
#include "script/spoken.h"
#include "script/writer.h"
#include "store/store.h"
#include "tts/presets.h"
#include "tts/tts.h"

namespace httpapi {

namespace {

// ProductIDs must name at least one stored product. RuleID, Name and Template are optional: a
// non-blank Template is used in place of RuleID, and Name only labels that template.
struct scriptGenerateRequest {
  std::vector<std::string> ProductIDs;
  std::string RuleID;
  std::string Name;
  std::string Template;

  static constexpr const char* json_name = "scriptGenerateRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productIds", &scriptGenerateRequest::ProductIDs),
                      field("ruleId", &scriptGenerateRequest::RuleID), field("name", &scriptGenerateRequest::Name),
                      field("template", &scriptGenerateRequest::Template)};
  }
};

// Sentences and Text are both derived from Lines, in the same order, so a client can use the plain
// wording without picking it out of the typed lines.
struct scriptGenerateResponse {
  std::string Rule;
  std::int64_t Products = 0;
  std::vector<types::ScriptLine> Lines;
  std::vector<std::string> Sentences;
  std::string Text;

  static constexpr const char* json_name = "scriptGenerateResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("rule", &scriptGenerateResponse::Rule), field("products", &scriptGenerateResponse::Products),
                      field("lines", &scriptGenerateResponse::Lines),
                      field("sentences", &scriptGenerateResponse::Sentences),
                      field("text", &scriptGenerateResponse::Text)};
  }
};

struct previewRequest {
  std::string Text, Voice, Type, Preset, Instructions;

  static constexpr const char* json_name = "previewRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("text", &previewRequest::Text), field("voice", &previewRequest::Voice),
                      field("type", &previewRequest::Type), field("preset", &previewRequest::Preset),
                      field("instructions", &previewRequest::Instructions)};
  }
};

// DurationMs stays 0 when the clip's length could not be measured, so 0 does not mean that nothing
// was queued.
struct previewReply {
  std::int64_t DurationMs = 0;
  static constexpr const char* json_name = "previewReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("durationMs", &previewReply::DurationMs)};
  }
};

// Both limits are applied on top of the request's own context, so work also ends early if that
// context does.
constexpr auto kScriptPreviewLimit = std::chrono::seconds(240);
constexpr auto kAuditionLimit = std::chrono::seconds(60);

std::string elapsedSince(base::Clock::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
  return base::format_duration(d);
}

}  // namespace

void PreviewRoutes::Register(Router& m) {
  addRoute(m, this, "POST", "/api/script/generate", &PreviewRoutes::handleScriptGenerate);
  addRoute(m, this, "POST", "/api/tts/preview", &PreviewRoutes::handleTTSPreview);
}

void PreviewRoutes::handleScriptGenerate(ResponseWriter& w, Request& r) {
  scriptGenerateRequest req;
  if (!decode(w, r, req)) return;

  // Ids are trimmed before lookup, and an id that yields no product is skipped rather than failing
  // the request. With " p1 " and "nope", where only p1 exists, the list holds one product. An id
  // given twice is added twice.
  std::vector<types::Product> products;
  if (store) {
    for (const auto& raw : req.ProductIDs) {
      auto p = store->GetProduct(base::trim_space(raw));
      if (p) products.push_back(std::move(*p));
    }
  }
  // This one check covers a missing store, an empty id list and ids that all failed to resolve.
  if (products.empty()) return writeErr(w, 400, "请先选择至少一个商品");

  // Starting from the built-in rule gives the writer something to work with when no template is
  // sent and the requested rule is not found or cannot be listed.
  types::ScriptRule rule;
  rule.ID = "default";
  rule.Name = "内置默认";
  rule.Enabled = true;
  if (!base::trim_space(req.Template).empty()) {
    rule.ID = "preview";
    // Trimming only decides whether the name counts as blank. A name such as " 我的 " is kept with
    // its spaces.
    rule.Name = base::trim_space(req.Name).empty() ? std::string("预览") : req.Name;
    rule.Template = req.Template;
  } else if (!req.RuleID.empty() && store) {
    if (auto rules = store->ListRules()) {
      for (const auto& stored : *rules) {
        if (stored.ID == req.RuleID) {
          // The whole stored rule replaces the default, its ID and Name included, so the reply and
          // the log show the host that was really used.
          rule = stored;
          break;
        }
      }
    }
  }
  if (!script) return writeErr(w, 502, "script: no script writer");

  auto [ctx, cancel] = base::with_timeout(r.context(), kScriptPreviewLimit);
  const auto start = base::Clock::now();
  auto lines = script->GenerateLines(ctx, rule, products);
  // The context is needed only for the call above, so it is released here, ahead of both the
  // failure and the success path.
  cancel();
  const auto n = static_cast<std::int64_t>(products.size());
  if (!lines) {
    base::logf("[script] generate failed after {} (rule={} products={}): {}", elapsedSince(start),
               base::quote(rule.Name), n, lines.error());
    // The client gets the error text only after redaction, because an upstream message can carry a
    // request URL with a key in it.
    return writeErr(w, 502, base::redact_detail(lines.error().text()));
  }
  scriptGenerateResponse out;
  out.Rule = rule.Name;
  out.Products = n;
  // Newlines go between sentences only, so two lines give "a\nb" with none at the end. This loop
  // must run before lines is moved into out.Lines below.
  for (const auto& l : *lines) {
    out.Sentences.push_back(l.Text);
    if (!out.Text.empty()) out.Text += "\n";
    out.Text += l.Text;
  }
  out.Lines = std::move(*lines);
  base::logf("[script] generated {} lines in {} (rule={} products={})", out.Lines.size(), elapsedSince(start),
             base::quote(rule.Name), n);
  writeJSON(w, out);
}

void PreviewRoutes::handleTTSPreview(ResponseWriter& w, Request& r) {
  previewRequest req;
  if (!decode(w, r, req)) return;
  // The emptiness check below looks at the spoken form, the same string that is sent to the
  // synthesizer, not at the raw input.
  const std::string text = script::Spoken(base::trim_space(req.Text));
  if (text.empty()) return writeErr(w, 400, "没有要试听的文本");
  if (!tts) return writeErr(w, 502, "tts: no speech service");

  const std::string hint = script::DeliveryHint(req.Type);
  std::string baseInstruction;
  // A known preset wins over free-form instructions. An unknown or empty preset id falls back to
  // the trimmed instructions, which may themselves be empty.
  if (auto [preset, found] = tts::PresetByID(req.Preset); found && !req.Preset.empty()) {
    baseInstruction = preset.Instruction;
  } else {
    baseInstruction = base::trim_space(req.Instructions);
  }

  auto [ctx, cancel] = base::with_timeout(r.context(), kAuditionLimit);
  // An empty base instruction is passed as nullopt, so the synthesizer can tell "no base" from a
  // base that was given. The delivery hint travels separately and does not depend on the preset.
  base::Result<types::AudioRef> clip = tts->Synthesize(
      ctx, {text, req.Voice, baseInstruction.empty() ? std::nullopt : std::optional<std::string>(baseInstruction), hint});
  cancel();
  if (!clip) return writeErr(w, 502, base::redact_detail(clip.error().text()));

  // Measuring is best effort: a clip whose duration cannot be read is still queued and reported as
  // 0 ms. It has to happen before the clip is moved into the player.
  std::int64_t ms = 0;
  if (auto d = audio::Duration(*clip)) ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  if (!player) return writeErr(w, 500, "audio: no player");
  if (auto err = player->Enqueue(std::move(*clip), audio::Priority::Pause)) return writeErr(w, 500, err);
  writeJSON(w, previewReply{ms});
}

}  // namespace httpapi
