// Script line parsing: turns a language model's answer into clean typed lines that can be
// spoken one by one. Typed lines ("类型｜台词") first, then a JSON array, then plain prose cut
// into sentences; every line is cleaned, over-long lines are split and numbers are rewritten in
// spoken form. Pure functions, no state; nothing here fails or throws.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace script {

// The ten line types the model is asked for, and the type of every other line.
inline constexpr std::array<std::string_view, 10> kLineTypes = {
    "开场", "留人", "卖点", "场景", "背书", "价格", "逼单", "互动", "过渡", "收尾"};
inline constexpr std::string_view kPlainType = "话术";
bool isLineType(std::string_view t);

// The answer to parse, and whether an unfinished last line was dropped.
struct CutTail {
  std::string text;
  bool truncated = false;
};
// Drops an unfinished last line of raw when the finish reason (or, without one, the shape of
// the answer) says the model was cut off.
CutTail trimCutTail(std::string_view raw, std::string_view finishReason);

// Invalid UTF-8 in text comes out as U+FFFD.
std::vector<types::ScriptLine> ParseLines(std::string_view text);

// text cut into sentences after runs of sentence marks; empty and mark-only pieces dropped.
std::vector<std::string> Split(std::string_view text);

// Whether a line ends as a finished sentence (closing quotes and brackets looked through).
bool endsSentence(std::string_view line);
// text trimmed, and cut to n characters followed by "…" when longer.
std::string clip(std::string_view text, std::size_t n);
// The part of text before its first clause mark when that part is longer than 3 characters,
// otherwise the whole text.
std::string firstClause(std::string_view text);

// Building blocks, exposed for tests.
bool isTerminator(char32_t r);
std::string stripFences(std::string_view text);
// The text from the first "[" to the last "]"; empty when there is none.
std::string extractJSONArray(std::string_view text);
// A cleaned spoken line, or "" when the text is not one.
std::string sanitize(std::string_view text);
std::vector<std::string> splitLong(std::string_view text);
bool hasContent(std::string_view text);

}  // namespace script
