// The screening of the answer path: the checks of a comment and of its answer, the nickname the
// host may say, the cleaning of a line before it is spoken and the thank-you lines' limits. Pure
// functions (the limiter keeps its own record), shared by the answer path and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "liveloop/loop.h"

namespace liveloop {

inline constexpr std::size_t kCommentMaxRunes = 60;  // characters of a comment given to the reply writer
inline constexpr std::size_t kReplyMaxRunes = 100;   // characters of an answer at most
inline constexpr std::size_t kNickMaxRunes = 12;     // characters of a spoken nickname at most
inline constexpr std::size_t kEchoRunes = 10;        // common characters in a row that make an echo
inline constexpr auto kAckAnyGap = 10s;              // least time between any two thank-you lines

// The reason a comment is not answered at all, or "" when it may be.
std::string screenComment(std::string_view text);
// The reason an answer is not spoken, or "" when it may be.
std::string checkAnswer(std::string_view comment, std::string_view answer);
// The nickname as the host may say it, else "这位宝宝".
std::string safeNick(std::string_view user);
// The letters and digits of text, lower-cased, as code points.
std::u32string normRunes(std::string_view text);
// The length of the longest run of characters found in both.
std::size_t longestCommonRun(const std::u32string& a, const std::u32string& b);
bool matchesInstruction(std::string_view text);
bool matchesContact(std::string_view text);

// The least time between two thank-you lines of one event kind ("" for kinds without a row).
base::Duration ackMinGap(const std::string& key);

// Thank-you lines for room events: at most one every kAckAnyGap, fewer per kind, never the same
// sentence twice in a row for one kind. Kept for the life of the loop.
struct ackLimiter {
  std::map<std::string, int> lastIdx;
  std::map<std::string, base::TimePoint> lastAt;
  std::optional<base::TimePoint> lastAny;
  std::function<int(int)> intn;  // 0 … n-1; uniform when unset

  // The line thanking user for event at now, or ("", reason) when it is skipped; a skip records
  // nothing.
  std::pair<std::string, std::string> next(const std::string& event, const std::string& user, base::TimePoint now);
};

// The line as it is spoken: trimmed and passed through the tuning's filter (hits logged), or
// nothing when nothing is left.
std::optional<std::string> sanitizeReply(const AnswerTuning& tuning, std::string_view text);

}  // namespace liveloop
