// The account routes (status, sign-in, SMS code, registration, sign-out, account record), the
// model catalogue, and the attachment of the cloud drive.
#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "home/home.h"
#include "httpapi/server.h"

namespace httpapi {

namespace {

struct loginBody {
  std::string Phone, Password;
  static constexpr const char* json_name = "loginBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("phone", &loginBody::Phone), field("password", &loginBody::Password)};
  }
};

struct smsBody {
  std::string Phone, Scene;
  static constexpr const char* json_name = "smsBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("phone", &smsBody::Phone), field("scene", &smsBody::Scene)};
  }
};

struct registerBody {
  std::string Phone, Password, Code, RegisterCode;
  static constexpr const char* json_name = "registerBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("phone", &registerBody::Phone), field("password", &registerBody::Password),
                      field("code", &registerBody::Code), field("registerCode", &registerBody::RegisterCode)};
  }
};

constexpr std::string_view kHidden = "[已隐藏]";

// The host (with its port) of a web address, or "" when it has none.
std::string hostOf(std::string_view url) {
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

// Replaces every match of re in text by what fn makes of it.
template <class Fn>
std::string replaceEach(const RE2& re, const std::string& text, Fn fn) {
  std::string out;
  re2::StringPiece in(text);
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text, pos, start - pos);
    out += fn(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// An error text as the user may see it: addresses reduced to their host, bearer tokens, JWTs,
// API keys and secret query values masked, cut to 200 characters.
std::string redact(std::string_view in) {
  static const RE2 url(R"re(https?://[^\s"'<>]*)re");
  static const RE2 bearer(R"re((?i)bearer\s+[A-Za-z0-9._~+/=-]+)re");
  static const RE2 jwt(R"re(eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re");
  static const RE2 apiKey(R"re(\b(?:sk|ak|LTAI)[-_]?[A-Za-z0-9_-]{8,})re");
  static const RE2 secretPair(
      R"re((?i)\b(signature|sign|token|access_?key(?:_?id)?|ossaccesskeyid|secret|password|expires)=[^&\s"']*)re");
  std::string s(in);
  s = replaceEach(url, s, [](std::string_view m) {
    std::string host = hostOf(m);
    return host.empty() ? std::string("[链接]") : host;
  });
  RE2::GlobalReplace(&s, bearer, std::string(kHidden));
  RE2::GlobalReplace(&s, jwt, std::string(kHidden));
  RE2::GlobalReplace(&s, apiKey, std::string(kHidden));
  RE2::GlobalReplace(&s, secretPair, "\\1=" + std::string(kHidden));
  s = base::trim_space(s);
  if (base::rune_count(s) > 200) s = base::rune_cut(s, 200) + "…";
  return s;
}

// The answer of a failed sign-in, registration or sign-out: 500 when the session file could not
// be changed, else the route's own status.
void writeHomeErr(ResponseWriter& w, int status, const base::Error& err) {
  if (base::as<::home::SessionFileError>(err)) {
    base::logf("[home] {}", err);
    status = 500;
  }
  writeErr(w, status, redact(err.text()));
}

void noAccount(ResponseWriter& w) { writeErr(w, 503, "账户服务暂不可用"); }

}  // namespace

void Server::SetCloud(std::shared_ptr<::cloud::Client> client, std::shared_ptr<::cloud::Cache> cache) {
  cloud = std::move(client);
  cloudCache = std::move(cache);
  if (!openURL) openURL = [](const std::string& url) { return ::cloud::OpenInBrowser(url); };
}

void Server::homeStatus(ResponseWriter& w, Request&) {
  if (!home) return noAccount(w);
  writeJSON(w, home->Status());
}

void Server::homeLogin(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  loginBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->Login(base::Context::background(), b.Phone, b.Password)) return writeHomeErr(w, 401, err);
  writeJSON(w, home->Status());
}

void Server::homeSms(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  smsBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->SendSmsCode(base::Context::background(), b.Phone, b.Scene)) return writeHomeErr(w, 400, err);
  w.write_header(204);
}

void Server::homeRegister(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  registerBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->Register(base::Context::background(), b.Phone, b.Password, b.Code, b.RegisterCode)) {
    return writeHomeErr(w, 400, err);
  }
  writeJSON(w, home->Status());
}

void Server::homeLogout(ResponseWriter& w, Request&) {
  if (!home) return noAccount(w);
  if (auto err = home->Logout()) return writeHomeErr(w, 500, err);
  writeJSON(w, home->Status());
}

void Server::homeAccount(ResponseWriter& w, Request&) {
  if (!home) return noAccount(w);
  ::home::Account a = home->Account(base::Context::background());
  if (!a.Error.empty()) a.Error = redact(a.Error);
  writeJSON(w, a);
}

void Server::listModels(ResponseWriter& w, Request&) {
  if (!models) return writeJSON(w, ::home::fallbackModels());
  writeJSON(w, models->Get(base::Context::background()));
}

}  // namespace httpapi
