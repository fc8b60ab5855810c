// Length classes of script rounds: how many lines a round asks for, how long it is said to last,
// how its lines spread over the line types, how many tokens the model may spend and how many lines
// a round may keep; and the requests with which a live room asks for fresh rounds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "script/writer.h"
#include "types/types.h"

namespace script {

inline constexpr int kTokensPerLine = 48;
inline constexpr int kTokenHeadroom = 256;
inline constexpr int kMaxTokensCeil = 8192;
inline constexpr int kFullRoundLineCap = 160;
inline constexpr int kDefaultTargetMinutes = 10;

// One length class. The counts are per product, except for "full", where they are for the whole
// round.
struct LengthSpec {
  std::string Key;
  int Target = 0;
  int Min = 0;
  int Max = 0;
  int Minutes = 0;

  // The least and the most lines for n products.
  std::pair<int, int> totals(int n) const;
  // "不少于 %d 句、不超过 %d 句" with the totals.
  std::string requirement(int n) const;
  // min(48 × most + 256, 8192).
  int MaxTokens(int n) const;
  // The most lines a round keeps.
  int LineCap(int n) const;
  // A line range written for "full" scaled to this class.
  std::pair<int, int> scale(int lo, int hi) const;
  // "%d 句" or "%d 到 %d 句" of the scaled range.
  std::string span(int lo, int hi) const;
  // The structure part of the round's system prompt.
  std::string structureSection(int n) const;
};

// The class of a key; any unknown key, the empty one included, gives "full".
const LengthSpec& SpecFor(std::string_view key);
// "short" and "long" stay; everything else becomes "standard".
std::string RoomLength(std::string_view key);
// The host of a room's scripts: the room's name and a style text of its theme and target.
types::ScriptRule RoomRule(const types::Room& room, std::string_view lengthKey);
// The request for one fresh round of a room's product.
Request RoomRequest(const types::Room& room, std::string_view lengthKey, const types::Product& product);
// The class of a product's fresh rounds from the number of lines of its stored script.
std::string LengthForLines(int n);

}  // namespace script
