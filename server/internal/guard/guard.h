// Banned-word filter for everything the virtual host says.
//
// A text (in practice one sentence) that holds a term of the drop list is dropped whole; milder
// wordings replace superlatives and absolute words, "100%" and its Chinese forms are removed,
// "最好" is softened and any other "最" becomes "很". Everyday words that merely contain one of
// these terms are protected. The filter reports the names of the terms it hit and never fails.
//
// All patterns are compiled once, on first use, and are only read afterwards: every function here
// is safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace guard {

// First and last placeholder character used to shield protected words (private-use area).
inline constexpr char32_t kPlaceholderBase = 0xE000;
inline constexpr char32_t kPlaceholderMax = 0xF8FF;

struct CleanResult {
  std::string Text;               // empty: do not say it
  std::vector<std::string> Hits;  // names of the terms hit, once per match, in order
};

// Filters one text.
CleanResult Clean(std::string_view text);

struct LinesResult {
  std::vector<types::ScriptLine> Lines;  // kept lines, in order, with their cleaned text
  int HitCount = 0;                      // lines with at least one hit, dropped ones included
};

// Clean on every line's text; lines whose cleaned text is blank are left out.
LinesResult Lines(const std::vector<types::ScriptLine>& lines);

// Internal helpers, exposed for tests.

// The name reported for a match: white space removed, Latin letters lower-cased; anything that
// starts with "加v" is named "加v".
std::string hitName(std::string_view match);
// True when the text holds at least two letters or decimal digits (Unicode categories).
bool speakable(std::string_view text);
// One non-capturing group of the terms, longest (in UTF-8 bytes) first and stable among equal
// lengths, with pattern characters escaped and Latin letters matched in either case (only Latin
// letters fold; no other script does).
std::string alternation(const std::vector<std::string>& terms);
// The text without any character of the private-use area U+E000 … U+F8FF.
std::string stripPrivateUse(std::string_view text);

}  // namespace guard
