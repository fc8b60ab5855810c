#include "base/redact.h"

#include <re2/re2.h>

#include "base/regex.h"
#include "base/text.h"

namespace base {

namespace {

// A web address runs to white space, a quote, "<" or ">", and also ends at the first character
// outside ASCII: addresses in error texts are percent-encoded, and the Chinese text that often
// follows one directly ("…/v1（请稍后再试）") is part of the message, not of the address.
constexpr const char* kReasonURL = R"(https?://[\x21\x23-\x26\x28-\x3B\x3D\x3F-\x7E]+)";
constexpr const char* kDetailURL = R"(https?://[\x21\x23-\x26\x28-\x3B\x3D\x3F-\x7E]*)";

struct reasonPatterns {
  re2::RE2 url{kReasonURL};
  re2::RE2 bearer{R"((?i)bearer\s+[A-Za-z0-9._~+/=\-]+)"};
  re2::RE2 jwt{R"(eyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)"};
  // Anywhere, also glued to a word before it ("apikey_sk-…", "KEYsk-…").
  re2::RE2 api_key{R"(sk-[A-Za-z0-9_\-]{8,})"};
};

struct detailPatterns {
  re2::RE2 url{kDetailURL};
  re2::RE2 bearer{R"re((?i)bearer\s+[A-Za-z0-9._~+/=-]+)re"};
  re2::RE2 jwt{R"re(eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re"};
  // At the start of a word or glued to an underscore or a digit before it ("apikey_sk-…"); a
  // word that merely ends in one of the prefixes ("task-…") stays readable. The character before
  // is kept (group 1).
  re2::RE2 api_key{R"re((\b|[_0-9])(?:sk|ak|LTAI)[-_]?[A-Za-z0-9_-]{8,})re"};
  re2::RE2 secret_pair{
      R"re((?i)\b(signature|sign|token|access_?key(?:_?id)?|ossaccesskeyid|secret|password|expires)=[^&\s"']*)re"};
};

// Compiled once, on first use; only read afterwards.
const reasonPatterns& reason_res() {
  static const reasonPatterns p;
  return p;
}
const detailPatterns& detail_res() {
  static const detailPatterns p;
  return p;
}

constexpr std::string_view kHidden = "[已隐藏]";

std::string cut(std::string s, std::size_t n) {
  if (rune_count(s) > n) s = rune_cut(s, n) + "…";
  return s;
}

// The host (with its port) of a web address, or "" when it has none.
std::string host_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty() || rest.front() == ':') return "";
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~:[]%!$&'()*+,;=").find(c) != std::string_view::npos ||
                    static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return "";
  }
  return std::string(rest);
}

std::string masked(std::string_view mask) { return std::string(mask); }

}  // namespace

std::string redact_reason(std::string_view text) {
  const reasonPatterns& p = reason_res();
  std::string s = replace_all(p.url, text, [](const Groups& g) {
    std::string_view rest = g.at(0).substr(g.at(0).find("://") + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
  });
  s = replace_all(p.bearer, s, [](const Groups&) { return masked("Bearer ***"); });
  s = replace_all(p.jwt, s, [](const Groups&) { return masked("***"); });
  s = replace_all(p.api_key, s, [](const Groups&) { return masked("***"); });
  std::string joined;
  for (const auto& f : split_fields(s)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  return cut(std::move(joined), kReasonRunes);
}

std::string redact(const Error& err) {
  if (!err) return {};
  return redact_reason(err.text());
}

namespace {

std::string mask_detail(std::string_view text) {
  const detailPatterns& p = detail_res();
  std::string s = replace_all(p.url, text, [](const Groups& g) {
    std::string host = host_of(g.at(0));
    return host.empty() ? std::string("[链接]") : host;
  });
  s = replace_all(p.bearer, s, [](const Groups&) { return masked(kHidden); });
  s = replace_all(p.jwt, s, [](const Groups&) { return masked(kHidden); });
  s = replace_all(p.api_key, s, [](const Groups& g) { return std::string(g.at(1)) + std::string(kHidden); });
  s = replace_all(p.secret_pair, s, [](const Groups& g) { return std::string(g.at(1)) + "=" + std::string(kHidden); });
  return s;
}

}  // namespace

std::string redact_detail(std::string_view text) { return cut(trim_space(mask_detail(text)), kDetailRunes); }

std::string redact_log_line(std::string_view text) { return mask_detail(text); }

}  // namespace base
