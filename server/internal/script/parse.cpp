/*
 * Cleans raw answer text, reads it in up to three ways and cuts it into lines to speak. ParseLines
 * repairs the UTF-8 and strips code fences, then stops at the first reading that fits. Whichever
 * reading wins, its words go through addPieces, so the cleaning, the rewriting by Spoken and the
 * length cut happen in one place and in that order. trimCutTail is a separate step that ParseLines
 * does not call. The only shared state is a set of compiled patterns, built once and then just
 * read.
 */
#include "script/parse.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "base/regex.h"
#include "script/spoken.h"

namespace script {

using base::Groups;
using base::replace_all;
namespace {

// Pattern space is only TAB, LF, FF, CR and the ASCII space, which is RE2's \s.
struct LinePatterns {
  // Used with FullMatch, so the whole line must fit. The lazy (.+?) leaves trailing space to the
  // last \s*, which also takes the CR of a CRLF ending: "卖点:面料很软\r" gives "面料很软".
  re2::RE2 rePipeLine{
      R"(\s*(?:\d+[.、)．]\s*)?(开场|留人|卖点|场景|背书|价格|逼单|互动|过渡|收尾)\s*[|｜:：]\s*(.+?)\s*)"};
  // Each alternative runs to the first closer of its own kind, so nesting is not followed:
  // "（a（b）c）" leaves "c）". An unclosed bracket stays in the text.
  re2::RE2 reBrackets{R"(（[^）]*）|\([^)]*\)|【[^】]*】|\[[^\]]*\]|〔[^〕]*〕)"};
  re2::RE2 reNumbering{R"(^\s*(?:\d+[.、)．]|[一二三四五六七八九十]+[、.．]|[-•*·])\s*)"};
  re2::RE2 reMarkdown{R"([*#`_~]+)"};
  re2::RE2 reSpaces{R"(\s+)"};
  re2::RE2 reMetaLine{
      R"(^(?:语速|语气|情绪|表情|眼神|镜头|画面|背景音乐|BGM|动作|旁白|字幕|场景提示|舞台|备注|注)[:：])"};
  re2::RE2 reMetaWord{
      R"(语速|语气|情绪|表情|眼神|镜头|画面|背景|动作|旁白|字幕|停顿|微笑|手持|导播|特写|运镜)"};
};

const LinePatterns& linePatterns() {
  static const LinePatterns p;
  return p;
}
// Compiles the patterns at start-up instead of inside the first parse. The static in linePatterns
// still covers an initialiser elsewhere that calls in earlier.
[[maybe_unused]] const LinePatterns& kLineCompiledAtStart = linePatterns();

// Uses replace_all only for its callback, which counts the matches; the rebuilt text is thrown
// away.
int countMatches(const re2::RE2& re, std::string_view text) {
  int n = 0;
  replace_all(re, text, [&n](const Groups&) {
    ++n;
    return std::string();
  });
  return n;
}

// from must not be empty, or find would match at every pos and the loop would not end. Moving pos
// past the inserted text keeps a replacement from being replaced again.
void replaceString(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Gives at least one line, and an empty last one after a final LF: "a\n" gives "a" and "". A CR
// stays on its line.
std::vector<std::string> splitLF(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Cleans before splitting, so the length limit applies to the spoken wording. Words that sanitize
// rejects come back empty and add no line.
void addPieces(std::vector<types::ScriptLine>& out, std::string_view type,
               std::string_view words) {
  for (auto& piece : splitLong(sanitize(words)))
    if (!piece.empty()) out.push_back({std::string(type), std::move(piece)});
}

// The last code point of s (U+FFFD for a broken tail) and where it starts.
std::pair<char32_t, std::size_t> lastRune(std::string_view s) {
  std::size_t start = s.size();
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto d = base::decode_rune(s.substr(start));
  // The decoded character must reach exactly to the end of s; otherwise the tail is broken and
  // just its last byte is reported.
  if (start + d.size != s.size()) return {base::kReplacementChar, s.size() - 1};
  return {d.rune, start};
}

// Objects keep their keys in the order of the text, so that "last" below means last in the text.
using Json = nlohmann::ordered_json;

// A JSON text field: a string, or null as "". Anything else fails.
std::optional<std::string> textField(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

struct TypedText {
  std::string type, text;
};

// All or nothing: one element of the wrong shape rejects the whole array, and ParseLines moves on
// to its next reading. A missing key leaves its field empty.
std::optional<std::vector<TypedText>> decodeObjects(const Json& arr) {
  std::vector<TypedText> out;
  for (const auto& el : arr) {
    if (!el.is_object()) return std::nullopt;
    // Keys match without regard to case and are taken in the order of the text, as the record
    // decoder takes them: a later key overrides an earlier one, null leaves the field as it was.
    TypedText t;
    for (auto it = el.begin(); it != el.end(); ++it) {
      std::string* dst = base::equal_fold_ascii(it.key(), "type")   ? &t.type
                         : base::equal_fold_ascii(it.key(), "text") ? &t.text
                                                                     : nullptr;
      // Unknown keys are passed over before their value is looked at, so a number under another
      // key does not reject the array.
      if (!dst || it.value().is_null()) continue;
      auto s = textField(it.value());
      if (!s) return std::nullopt;
      *dst = std::move(*s);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> decodeTexts(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& el : arr) {
    auto s = textField(el);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

bool isLineType(std::string_view t) {
  for (auto lt : kLineTypes)
    if (lt == t) return true;
  return false;
}

// The ASCII full stop is left out, so a price such as 9.9 is not cut in two. LF and CR count,
// which makes Split cut at line ends as well.
bool isTerminator(char32_t r) {
  switch (r) {
    case U'\n': case U'\r': case U'!': case U';': case U'?':
    case U'…': case U'。': case U'！': case U'；': case U'？':
      return true;
    default:
      return false;
  }
}

bool hasContent(std::string_view text) {
  while (!text.empty()) {
    auto d = base::decode_rune(text);
    if (!isTerminator(d.rune) && !base::is_space(d.rune)) return true;
    text.remove_prefix(d.size);
  }
  return false;
}

// Accepts a closing "~" but not "；", so its marks differ from those of isTerminator.
bool endsSentence(std::string_view line) {
  std::string t = base::trim_space(line);
  std::string_view s = t;
  static constexpr std::string_view kClosers[] = {"\"", "'", "”", "’", "」", "』", "）", ")"};
  // Closers may be stacked in any order, so passes repeat until one removes nothing: "“真的？”）"
  // loses "）" in the first pass and "”" in the second, which leaves "？" to decide.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto c : kClosers)
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        again = true;
      }
  }
  if (s.empty()) return false;
  switch (lastRune(s).first) {
    case U'。': case U'！': case U'？': case U'!': case U'?': case U'…': case U'~': case U'～':
      return true;
    default:
      return false;
  }
}

CutTail trimCutTail(std::string_view raw, std::string_view finishReason) {
  std::string_view body = raw;
  // Trailing blanks go first so that the last LF found is the one before the last line with text.
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' ||
                           body.back() == '\n'))
    body.remove_suffix(1);
  const std::size_t lastLF = body.rfind('\n');
  const CutTail unchanged{std::string(raw), false};
  // With a single line there is nothing before it to fall back on, so it is kept even when
  // unfinished.
  if (lastLF == std::string_view::npos) return unchanged;
  if (endsSentence(body.substr(lastLF + 1))) return unchanged;
  const std::string_view head = body.substr(0, lastLF);
  if (finishReason.empty()) {
    std::size_t total = 0, ended = 0;
    for (const auto& l : splitLF(head)) {
      if (base::trim_space(l).empty()) continue;
      ++total;
      if (endsSentence(l)) ++ended;
    }
    // Without a finish reason, the earlier lines must show that this answer normally ends its
    // sentences: at least 5 of them, 90% ended. In whole numbers, 4 of 5 fails (40 < 45) and 9 of
    // 10 passes (90 >= 90).
    if (total >= 5 && 10 * ended >= 9 * total) return {std::string(head), true};
    return unchanged;
  }
  if (finishReason == "length") return {std::string(head), true};
  return unchanged;
}

std::string stripFences(std::string_view text) {
  std::string s(text);
  // The longer mark goes first; otherwise the word "json" would be left behind.
  replaceString(s, "```json", "");
  replaceString(s, "```", "");
  return s;
}

std::string extractJSONArray(std::string_view text) {
  const std::string s = stripFences(text);
  const std::size_t first = s.find('['), last = s.rfind(']');
  if (first == std::string::npos || last == std::string::npos || first >= last) return {};
  return s.substr(first, last - first + 1);
}

// The order of steps matters. Brackets go before numbering, because the numbering pattern is tied
// to the start: "【重点】三、  看" becomes "三、  看" and then "看". The rejection tests run before Spoken
// and so see the digits as written.
std::string sanitize(std::string_view text) {
  const LinePatterns& p = linePatterns();
  std::string s = base::trim_space(text);
  s = replace_all(p.reBrackets, s, [](const Groups&) { return std::string(); });
  s = replace_all(p.reNumbering, s, [](const Groups&) { return std::string(); });
  s = replace_all(p.reMarkdown, s, [](const Groups&) { return std::string(); });
  s = replace_all(p.reSpaces, s, [](const Groups&) { return std::string(" "); });

  static constexpr std::string_view kEdge[] = {" ", "\"", "'", "“", "”", "‘", "’",
                                              "「", "」", "『", "』"};
  std::string_view v = s;
  // Peels both ends until a pass removes nothing, since quotes and spaces can alternate. The marks
  // need not come in pairs.
  for (bool again = true; again && !v.empty();) {
    again = false;
    for (auto e : kEdge) {
      if (v.starts_with(e)) v.remove_prefix(e.size()), again = true;
      if (v.ends_with(e)) v.remove_suffix(e.size()), again = true;
    }
  }
  s = base::trim_space(v);

  if (s.empty() || !hasContent(s)) return {};
  if (re2::RE2::PartialMatch(s, p.reMetaLine)) return {};
  // One such word can be ordinary speech ("保持微笑说话" stays); two mark a stage direction
  // ("一边微笑一边手持产品" is dropped).
  if (countMatches(p.reMetaWord, s) >= 2) return {};
  if (base::rune_count(s) < 2) return {};
  return Spoken(s);
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = base::trim_space(cur);
    if (!t.empty() && hasContent(t)) out.push_back(std::move(t));
    cur.clear();
  };
  while (!text.empty()) {
    auto d = base::decode_rune(text);
    cur.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
    // Cuts only after the last mark of a run, by looking at the next character: "真的吗？！太值了" gives
    // "真的吗？！" and "太值了".
    if (isTerminator(d.rune) && (text.empty() || !isTerminator(base::decode_rune(text).rune)))
      flush();
  }
  // Keeps a last sentence that has no closing mark.
  flush();
  return out;
}

// The limit of 60 characters only triggers a split and does not bound the result: a long text
// without sentence marks stays whole, and one long sentence can still exceed it.
std::vector<std::string> splitLong(std::string_view text) {
  if (text.empty()) return {};
  if (base::rune_count(text) > 60) {
    auto parts = Split(text);
    if (parts.size() > 1) return parts;
  }
  return {std::string(text)};
}

std::vector<types::ScriptLine> ParseLines(std::string_view raw) {
  const LinePatterns& p = linePatterns();
  // Broken bytes become U+FFFD first: the patterns see every line whole, and no line that
  // reaches speech or JSON carries invalid UTF-8.
  const std::string clean = base::sanitize_utf8(raw);
  const std::string_view text = clean;
  const std::string unfenced = stripFences(text);

  std::vector<types::ScriptLine> typed;
  int count = 0;
  for (const auto& line : splitLF(unfenced)) {
    std::string type, words;
    if (!re2::RE2::FullMatch(line, p.rePipeLine, &type, &words)) continue;
    // Counts lines that match, including those whose words sanitize then drops, so typed may hold
    // fewer than three lines when it is returned.
    ++count;
    addPieces(typed, type, words);
  }
  if (count >= 3) return typed;

  const std::string arr = extractJSONArray(text);
  if (!arr.empty()) {
    // With exceptions off, bad JSON yields a discarded value; is_array is false for it and the
    // prose reading follows.
    const auto j = Json::parse(arr, nullptr, /*allow_exceptions=*/false);
    if (j.is_array() && !j.empty()) {
      if (auto objs = decodeObjects(j)) {
        std::vector<types::ScriptLine> out;
        for (const auto& o : *objs) {
          // Trimmed before the check, because isLineType compares exactly.
          std::string type = base::trim_space(o.type);
          addPieces(out, isLineType(type) ? std::string_view(type) : kPlainType, o.text);
        }
        return out;
      }
      if (auto texts = decodeTexts(j)) {
        std::vector<types::ScriptLine> out;
        for (const auto& t : *texts) addPieces(out, kPlainType, t);
        return out;
      }
    }
  }

  std::vector<types::ScriptLine> out;
  for (const auto& sentence : Split(unfenced)) addPieces(out, kPlainType, sentence);
  return out;
}

std::string clip(std::string_view text, std::size_t n) {
  std::string t = base::trim_space(text);
  // The "…" comes on top of n: 30 characters clipped to 26 give 27.
  if (base::rune_count(t) > n) return base::rune_cut(t, n) + "…";
  return t;
}

std::string firstClause(std::string_view text) {
  static constexpr char32_t kMarks[] = {U'，', U',', U'。', U'！', U'？', U'!',
                                       U'?', U'；', U';', U'：', U':'};
  std::string_view s = text;
  std::size_t byte = 0, chars = 0;
  while (byte < s.size()) {
    auto d = base::decode_rune(s.substr(byte));
    for (char32_t m : kMarks)
      if (d.rune == m) {
        // Only the first mark is tried. When 3 or fewer characters stand before it, the whole text
        // is returned and later marks are not looked at.
        if (chars == 0 || chars <= 3) return std::string(text);
        return std::string(s.substr(0, byte));
      }
    byte += d.size;
    ++chars;
  }
  return std::string(text);
}

}  // namespace script
