/*
 * Pins the exact output of the reason, detail and log-line redactors. Tables compare whole
 * strings, so a changed mask or a lost blank fails as surely as a key left in place.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What stands before a key prefix matters: task-12345678 contains sk-12345678 and stays whole,
// while key2sk-abcdefgh12 is masked right after the 2.
TEST(Redact, Detail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET https://oss.example.com:8443/a/b?Signature=x&Expires=1 failed", "GET oss.example.com:8443 failed"},
      {"see http:///nohost here", "see [链接] here"},
      {"Authorization: BEARER abc.def~+/=", "Authorization: [已隐藏]"},
      {"jwt eyJhbGciOi.eyJzdWIi.sig done", "jwt [已隐藏] done"},
      {"keys sk-12345678 ak_abcdefgh LTAIabcdefgh1234 task-12345678", "keys [已隐藏] [已隐藏] [已隐藏] task-12345678"},
      {"bad token=abc123&x=1 password=hunter2 AccessKeyId=AK1", "bad token=[已隐藏]&x=1 password=[已隐藏] AccessKeyId=[已隐藏]"},
      {"apikey_sk-abcdefgh12 key2sk-abcdefgh12 id_ak_abcdefgh LTAI_x 密钥sk-abcdefgh", "apikey_[已隐藏] key2[已隐藏] id_[已隐藏] LTAI_x 密钥[已隐藏]"},
      {"  trimmed  ", "trimmed"},
      {"失败: https://x.example.com/a?b=1（请稍后再试）", "失败: x.example.com（请稍后再试）"},
      {repeat("字", 201), repeat("字", 200) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_detail(c.in), c.want) << c.in;
}

TEST(Redact, ReasonOfAnError) {
  EXPECT_EQ(redact(Error()), "");
  // The colon after the query goes with the address, the double blank and the line feed each
  // shrink to one blank, and the lower-case bearer comes out as Bearer.
  EXPECT_EQ(redact(Error::make("post https://api.example.com/v1?key=1:  bearer abc\n sk-abcdefgh1")),
            "post api.example.com Bearer *** ***");
  // The 170 characters are cut to 160 and the ellipsis adds one, so 161 code points are left,
  // although they take 483 bytes.
  EXPECT_EQ(rune_count(redact(Error::make(repeat("错", 170)))), kReasonRunes + 1);
  EXPECT_EQ(redact_reason("见 https://a.example.com/p，请重试"), "见 a.example.com，请重试");
}

TEST(Redact, ReasonMasksKeysWhereverTheyStand) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key sk-abcdefgh1 bad", "key *** bad"},
      {"apikey_sk-abcdefgh1 bad", "apikey_*** bad"},
      {"KEYsk-abcdefgh1", "KEY***"},
      {"k9sk-abcdefgh1", "k9***"},
      {"密钥sk-abcdefgh1无效", "密钥***无效"},
      {"(sk-ab_cd-ef_gh)", "(***)"},
      {"sk-short1", "sk-short1"},  // fewer than 8 after the prefix: no key
      {"ask-me", "ask-me"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_reason(c.in), c.want) << c.in;
}

TEST(Redact, LogLineKeepsItsLengthAndSpacing) {
  const std::string long_line = "  [sidecar] " + repeat("字", 300) + " token=abc Bearer xyz  ";
  // 300 characters exceed kDetailRunes, so a cut shared with redact_detail would show here, and
  // the outer blanks would reveal a trim.
  EXPECT_EQ(redact_log_line(long_line), "  [sidecar] " + repeat("字", 300) + " token=[已隐藏] [已隐藏]  ");
  EXPECT_EQ(redact_log_line("GET https://oss.example.com/a?Signature=x ok"), "GET oss.example.com ok");
}

}  // namespace
}  // namespace base
