/*
 * Pins the text helpers to exact results, mostly through tables of input and wanted output. Much
 * of the weight lies on the edges: malformed UTF-8, white space and unprintable characters beyond
 * ASCII, the ends of the 64-bit ranges, and dates that are nearly right. Where an input may not be
 * readable on a terminal, the failure message shows it through quote, which has a test of its own
 * here.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000你好\u3000", "你好"},
      {"\u00a0\u0085\u1680x\u2000\u200a\u2028\u2029\u202f\u205f", "x"},
      {" a \u3000 b ", "a \u3000 b"},
      // Zero-width space and BOM are format characters, not white space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Invalid bytes are never space; a space after them still goes.
      {"\xff a\xe4 ", "\xff a\xe4"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

TEST(Text, SplitFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_fields(""), V{});
  EXPECT_EQ(split_fields(" \u3000 "), V{});
  // Two no-break spaces in a row separate b from c without an empty field between them.
  EXPECT_EQ(split_fields("  a\u3000b\u00a0\u00a0c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_fields("你好 世界"), (V{"你好", "世界"}));
  EXPECT_EQ(split_fields("\xff\xfe x"), (V{"\xff\xfe", "x"}));
}

TEST(Text, RuneCountAndCut) {
  EXPECT_EQ(rune_count(""), 0u);
  EXPECT_EQ(rune_count("abc"), 3u);
  EXPECT_EQ(rune_count("你好😀"), 3u);
  EXPECT_EQ(rune_count("a\xffz"), 3u);
  EXPECT_EQ(rune_count("\xe4\xbd"), 2u);      // truncated sequence: one per byte
  EXPECT_EQ(rune_count("\xc0\x80"), 2u);      // overlong
  EXPECT_EQ(rune_count("\xed\xa0\x80"), 3u);  // surrogate
  EXPECT_EQ(rune_count("\xf4\x90\x80\x80"), 4u);  // above U+10FFFF

  EXPECT_EQ(rune_cut("你好世界", 2), "你好");
  EXPECT_EQ(rune_cut("你好", 0), "");
  EXPECT_EQ(rune_cut("你好", 9), "你好");
  EXPECT_EQ(rune_cut("a😀b", 2), "a😀");
  // The stray byte counts as one code point and the three bytes after it as another, so a limit of
  // 3 keeps all five bytes and a limit of 2 stops after the stray byte.
  EXPECT_EQ(rune_cut("a\xff\xe4\xbd\xa0", 3), "a\xff\xe4\xbd\xa0");
  EXPECT_EQ(rune_cut("a\xff\xe4\xbd\xa0", 2), "a\xff");
}

TEST(Text, ValidAndSanitizeUtf8) {
  EXPECT_TRUE(valid_utf8(""));
  // A genuine U+FFFD in the text is valid, so a check must not take the decoded replacement
  // character alone as a sign of bad input; decode_rune tells them apart by size, 3 bytes against
  // 1.
  EXPECT_TRUE(valid_utf8("你好 😀 \ufffd"));
  for (const char* bad : {"\xff", "a\xe4\xbd", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << quote(bad);
  }
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\ufffdz");
  // Each byte of the broken sequence gets its own replacement character, and the "!" that
  // interrupts it is kept.
  EXPECT_EQ(sanitize_utf8("\xe4\xbd!你"), "\ufffd\ufffd!你");
  EXPECT_EQ(sanitize_utf8("ok 😀"), "ok 😀");
  EXPECT_TRUE(valid_utf8(sanitize_utf8("\xed\xa0\x80\xc0")));
}

TEST(Text, QuoteEscapesWhatDoesNotPrint) {
  struct Case {
    std::string in, want;
  };
  // The row that begins with a zero byte passes its length, 3, because a plain literal would end
  // at that byte. A real U+FFFD stays as it is, while the invalid byte ff is written as an escape,
  // so the two remain distinguishable in the output.
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"你好，世界！ é 😀 \ufffd", "\"你好，世界！ é 😀 \ufffd\""},
      {"\xff", R"("\xff")"},
      {"a\xe4\xbd", R"("a\xe4\xbd")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Spaces other than U+0020, controls, format characters, private use, unassigned.
      {"\u00a0\u3000\u2028\u0085", R"("\u00a0\u3000\u2028\u0085")"},
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},
      {"\ue000\u0378", R"("\ue000\u0378")"},
      {"\U000e0001\U0010fffd", R"("\U000e0001\U0010fffd")"},
      // Assigned in Unicode 15 (CJK extension H).
      {"\U00031350", "\"\U00031350\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Text, FormatDuration) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The unit changes exactly at its boundary: 999999999ns is still milliseconds, and one more
  // nanosecond gives "1s". From a minute up the smaller units are written even when zero, as in
  // "1h0m0s". The last two rows differ in their final digit, 7 against 8, because the lowest
  // 64-bit value has no positive counterpart; negating it in the signed type would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {-1ns, "-1ns"},
      {1100ns, "1.1µs"},
      {1234ns, "1.234µs"},
      {2200us, "2.2ms"},
      {1ms, "1ms"},
      {980ms, "980ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {160s, "2m40s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {-3s, "-3s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
}

TEST(Text, Base36) {
  EXPECT_EQ(base36(0), "0");
  EXPECT_EQ(base36(35), "z");
  EXPECT_EQ(base36(36), "10");
  EXPECT_EQ(base36(1700000000000000000ULL), "cwyvpelgpse8");
  EXPECT_EQ(base36(std::numeric_limits<std::uint64_t>::max()), "3w5e11264sgsf");
  EXPECT_EQ(format_int_base36(-36), "-10");
  // The magnitude here is 2^63, one more than the signed type can hold, so it has to be formed as
  // an unsigned value.
  EXPECT_EQ(format_int_base36(std::numeric_limits<std::int64_t>::min()), "-1y2p0ij32e8e8");
}

TEST(Text, Rfc3339FormatAndParse) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(rfc3339_utc(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(epoch + 1700000000s + 999ms), "2023-11-14T22:13:20Z");
  // One nanosecond before the epoch must round down to the previous second; dropping the fraction
  // towards zero would give 00:00:00 of the next day.
  EXPECT_EQ(rfc3339_utc(epoch - 1ns), "1969-12-31T23:59:59Z");

  struct Case {
    const char* in;
    system_clock::time_point want;
  };
  const auto leap_noon = epoch + 1709208000s;  // 2024-02-29T12:00:00Z
  // An offset is subtracted to reach UTC: 20:00 at +08:00 and 06:30 at -05:30 are both 12:00. Of
  // the twelve fraction digits the first nine count, and the rest are dropped without an error.
  const Case good[] = {
      {"2024-02-29T12:00:00Z", leap_noon},
      {"2024-02-29T20:00:00+08:00", leap_noon},
      {"2024-02-29T06:30:00-05:30", leap_noon},
      {"2024-02-29T12:00:00.5Z", leap_noon + 500ms},
      {"2024-02-29T12:00:00.123456789123Z", leap_noon + 123456789ns},
      {"1969-12-31T23:59:59Z", epoch - 1s},
  };
  for (const auto& c : good) {
    auto got = parse_rfc3339(c.in);
    // This has to stop the test on failure, since taking the value of a failed Result on the next
    // line would abort the whole program.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* in : {"2024-02-29T12:00:00Z", "1999-12-31T23:59:59Z", "2262-01-01T00:00:00Z"}) {
    EXPECT_EQ(rfc3339_utc(*parse_rfc3339(in)), in);
  }
  // Some of these are well formed but name no real time, such as 29 February in 2023, month 13 or
  // hour 24. Others break the form: no offset, an offset without its colon, a point without
  // digits, a lower-case z. The year 9999 is a proper date, but signed 64-bit nanoseconds since
  // 1970 run out during 2262.
  for (const char* bad : {"", "2024-02-29", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
                          "2024-01-01T00:00:00+0800", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00z",
                          "2024-1-01T00:00:00Z", "2024-01-01T00:00:00Zjunk", "9999-01-01T00:00:00Z"}) {
    auto got = parse_rfc3339(bad);
    EXPECT_FALSE(got.ok()) << bad;
    if (!got.ok()) {
      EXPECT_NE(got.error().text().find("parsing time"), std::string::npos);
    }
  }
}

TEST(Text, UnixClocksAgree) {
  const std::int64_t ms = unix_millis_now();
  const std::int64_t ns = unix_nanos_now();
  // The bound falls in September 2020; a count of seconds returned by mistake would be about a
  // thousand times too small and fail.
  EXPECT_GT(ms, 1'600'000'000'000);
  // The milliseconds are read first, so the later nanosecond reading cannot be behind them unless
  // the clock is set back. The five seconds below leave room for a slow machine.
  EXPECT_GE(ns / 1'000'000, ms);
  EXPECT_LT(ns / 1'000'000 - ms, 5'000);
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(to_lower_ascii("Content-TYPE Ä Ж"), "content-type Ä Ж");
  EXPECT_TRUE(equal_fold_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(equal_fold_ascii("Content-Type", "content-typ"));
  // In UTF-8 these two letters also differ only by the ASCII case bit in their second byte, so
  // folding must check for a letter before it touches that bit.
  EXPECT_FALSE(equal_fold_ascii("É", "é"));
  EXPECT_FALSE(equal_fold_ascii("a[", "A{"));  // '[' and '{' differ by the case bit but are no letters
  EXPECT_TRUE(has_prefix("room-1", "room-"));
  EXPECT_FALSE(has_suffix("a.mp3", ".wav"));
}

}  // namespace
}  // namespace base
