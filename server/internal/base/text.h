// Text helpers shared by the whole server: UTF-8 handling, white space, quoting, durations,
// times and number formats.
//
// Texts are UTF-8 byte strings. Where a function walks code points, a byte that does not start
// a valid sequence counts as one code point of its own (U+FFFD), so no input is ever rejected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace base {

// The Unicode replacement character, U+FFFD.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of s. Returns it and its length in bytes; an empty s gives
// (U+FFFD, 0) and an invalid or truncated sequence (U+FFFD, 1).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune decode_rune(std::string_view s);
// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void append_rune(std::string& out, char32_t r);

// True for every character with the Unicode White_Space property (ASCII TAB, LF, VT, FF, CR and
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t r);
// True for code points that print as themselves: letters, marks, numbers, punctuation,
// symbols and the ASCII space (Unicode 15.0 general categories).
bool is_print(char32_t r);

// s without leading and trailing white space.
std::string trim_space(std::string_view s);
// The non-empty runs of s between white space; empty when s holds only white space.
std::vector<std::string> split_fields(std::string_view s);

// The number of code points in s.
std::size_t rune_count(std::string_view s);
// The first n code points of s (all of s when it is shorter); never cuts a sequence apart.
std::string rune_cut(std::string_view s, std::size_t n);

bool valid_utf8(std::string_view s);

// s escaped as a URL query value: unreserved characters stay, a space becomes "+", every other
// byte "%XX" (upper-case hex).
std::string query_escape(std::string_view s);
// s with every byte that does not belong to a valid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that
// are not valid UTF-8 and for other ASCII controls, \uXXXX or \UXXXXXXXX for other code points
// that do not print as themselves. Printable text (Chinese included) stays as it is.
std::string quote(std::string_view s);

// A duration as a number with unit letters: "0s", "980ms", "1.5s", "2m40s", "1h0m0s",
// "1.234µs", "-3s". Seconds and longer use h, m and s with a decimal fraction of seconds;
// shorter durations use the largest of ms, µs and ns that keeps a leading digit before the
// point.
std::string format_duration(std::chrono::nanoseconds d);

// Lower-case base 36 (digits 0-9 then a-z).
std::string base36(std::uint64_t v);
// As base36 with a leading "-" for negative values.
std::string format_int_base36(std::int64_t v);

// t in UTC with whole seconds, "2006-01-02T15:04:05Z" (the fraction is dropped).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Reads "2006-01-02T15:04:05Z" or with an offset "+08:00" / "-07:00", with an optional
// fraction of seconds after the seconds.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);

std::int64_t unix_millis_now();
std::int64_t unix_nanos_now();

// ASCII-only case handling: other bytes are left as they are.
std::string to_lower_ascii(std::string_view s);
bool equal_fold_ascii(std::string_view a, std::string_view b);

inline bool has_prefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool has_suffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace base
