// The script line parser: any answer a language model could give, with any finish reason.
//
// Checked on every input:
// - every parsed line has one of the ten line types or the plain type, and a non-empty text
//   that is valid UTF-8, holds no line break, is trimmed of white space and has content;
// - an answer without typed lines whose array reads as objects or texts gives the lines that
//   base::json's record decoder reads from it (object keys in any case, the last one winning);
// - sentences of Split are non-empty, trimmed and have content;
// - trimCutTail keeps the answer or cuts it to what lies before its last line break, flagging
//   exactly the cut; the "stop" reason never cuts;
// - no fence survives stripFences, and a found JSON array is bracketed text of the unfenced
//   answer;
// - clip keeps at most n characters plus "…", firstClause gives a prefix of its text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "script/parse.h"

namespace {

struct TypedText {
  std::string Type, Text;
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("type", &TypedText::Type), field("text", &TypedText::Text)};
  }
};

void addPieces(std::vector<types::ScriptLine>& out, std::string_view type, std::string_view words) {
  for (auto& piece : script::splitLong(script::sanitize(words))) {
    if (!piece.empty()) out.push_back({std::string(type), std::move(piece)});
  }
}

// The lines of an answer read as a JSON array, with the record decoder of base::json as the
// reader; nullopt when the answer may hold typed lines or its array is not one of the two forms.
// Arrays with null elements are left out (the two readers need not agree on them).
std::optional<std::vector<types::ScriptLine>> fromJSON(const std::string& clean) {
  for (auto t : script::kLineTypes) {
    if (clean.find(t) != std::string::npos) return std::nullopt;
  }
  const std::string arr = script::extractJSONArray(clean);
  if (arr.empty()) return std::nullopt;
  const auto theirs = nlohmann::json::parse(arr, nullptr, /*allow_exceptions=*/false);
  if (!theirs.is_array() || theirs.empty()) return std::nullopt;
  const auto v = base::json::parse(arr);
  if (!v || !v->is_array()) return std::nullopt;
  for (const auto& e : *v) {
    if (e.is_null()) return std::nullopt;
  }
  std::vector<types::ScriptLine> out;
  if (std::vector<TypedText> objs; !base::json::from_value(*v, objs)) {
    for (const auto& o : objs) {
      const std::string type = base::trim_space(o.Type);
      addPieces(out, script::isLineType(type) ? std::string_view(type) : script::kPlainType, o.Text);
    }
    return out;
  }
  if (std::vector<std::string> texts; !base::json::from_value(*v, texts)) {
    for (const auto& t : texts) addPieces(out, script::kPlainType, t);
    return out;
  }
  return std::nullopt;
}

void check_sentence(const std::string& s) {
  CHECK(!s.empty());
  CHECK(base::trim_space(s) == s, s);
  CHECK(script::hasContent(s), s);
}

void check_cut(std::string_view raw, std::string_view reason) {
  const script::CutTail cut = script::trimCutTail(raw, reason);
  if (!cut.truncated) {
    CHECK(cut.text == raw, cut.text);
    return;
  }
  CHECK(reason != "stop", raw);
  CHECK(cut.text.size() < raw.size() && raw.starts_with(cut.text), cut.text);
  CHECK(raw[cut.text.size()] == '\n', raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<types::ScriptLine> lines = script::ParseLines(text);
  for (const auto& line : lines) {
    CHECK(script::isLineType(line.Type) || line.Type == script::kPlainType, line.Type);
    CHECK(base::valid_utf8(line.Text), line.Text);
    CHECK(line.Text.find_first_of("\r\n") == std::string::npos, line.Text);
    check_sentence(line.Text);
  }

  const std::string clean = base::sanitize_utf8(text);
  if (auto want = fromJSON(clean)) {
    CHECK(lines.size() == want->size(), clean);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      CHECK(lines[i].Type == (*want)[i].Type && lines[i].Text == (*want)[i].Text, clean);
    }
  }
  for (const auto& s : script::Split(clean)) check_sentence(s);
  for (std::string_view reason : {"", "length", "stop"}) check_cut(text, reason);

  const std::string unfenced = script::stripFences(text);
  CHECK(unfenced.find("```") == std::string::npos, unfenced);
  const std::string arr = script::extractJSONArray(text);
  if (!arr.empty()) {
    CHECK(arr.front() == '[' && arr.back() == ']' && unfenced.find(arr) != std::string::npos, arr);
  }

  const std::string s = script::sanitize(clean);
  if (!s.empty()) CHECK(base::valid_utf8(s), s);
  (void)script::endsSentence(text);
  for (std::size_t n : {0, 1, 26}) {
    const std::string c = script::clip(clean, n);
    CHECK(base::rune_count(c) <= n + 1, c);
  }
  CHECK(text.starts_with(script::firstClause(text)));
  return 0;
}
