/*
 * Signs the user in and out against the account service and keeps the resulting session both in a
 * file and in memory. Login and Register post their fields, take the token from the reply and pass
 * it through signIn to set; Logout reaches set with no session. Because set changes the file
 * before the memory, a failed write or delete leaves the old session in force. At start load fills
 * the memory from the file, and from then on Token, AccountKey and Status answer from memory
 * alone. Account takes a copy of the token and does its network call without a lock.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "home/home.h"

namespace home {

namespace {

base::Error errnoError(int e) { return base::Error::make(std::strerror(e)); }

// "/a/s.json" gives "/a", "/s.json" gives "/", and a bare "s.json" gives ".", the working folder.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error fileError(const char* what, base::Error cause) {
  return base::Error::of(std::make_shared<SessionFileError>(std::string(what) + ": " + cause.text(), cause));
}

// Writes content to path through a temporary file in the same folder, renamed into place, so the
// file is either the old one or the whole new one. Mode 0600.
base::Error writeAtomic(const std::string& path, const std::string& content) {
  // The same folder means the same file system, which rename needs. mkstemp overwrites the six X
  // in place, so tmp then holds the real name.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoError(errno);
  // The error number arrives by value, so close and unlink cannot overwrite it before it is
  // reported.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError(e);
  };
  // Set before the first byte is written, so the token is never in a file with a wider mode.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // A delayed write error can surface here. This does not go through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errnoError(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errnoError(e);
  }
  return base::Error();
}

// ok tells an empty file, which is true with "", from one that could not be read. An error midway
// drops what was read so far.
std::string readFile(const std::string& path, bool& ok) {
  ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ok = true;
  return out;
}

struct tokenData {
  std::string Token;
  static constexpr const char* json_name = "tokenData";
  static constexpr auto json_fields() { return std::tuple{base::json::field("token", &tokenData::Token)}; }
};

// The token of a sign-in reply's data; empty when there is none.
std::string tokenOf(const base::json::Value& data) {
  if (!data.is_object()) return "";
  tokenData t;
  if (base::json::from_value(data, t)) return "";
  return t.Token;
}

base::Error msgOr(const std::string& msg, const char* fallback) {
  return base::Error::make(msg.empty() ? std::string(fallback) : msg);
}

base::Error unreachable(const base::Error& err) { return base::errorf("无法连接 Zado: {}", err); }

// The account reply's envelope, where "code" may be missing.
struct selfEnvelope {
  // Optional, so that a reply without a code can be told from one with code 0.
  std::optional<std::int64_t> Code;
  std::string Msg;
  base::json::Value Data;

  static constexpr const char* json_name = "envelope";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &selfEnvelope::Code), field("msg", &selfEnvelope::Msg),
                      field("data", &selfEnvelope::Data)};
  }
};

struct accountFields {
  std::string Username, DisplayName, Email;
  std::int64_t Quota = 0, UsedQuota = 0, RequestCount = 0;

  static constexpr const char* json_name = "account";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("username", &accountFields::Username),
                      field("display_name", &accountFields::DisplayName),
                      field("email", &accountFields::Email),
                      field("quota", &accountFields::Quota),
                      field("used_quota", &accountFields::UsedQuota),
                      field("request_count", &accountFields::RequestCount)};
  }
};

// An empty object does not count as empty here; only null and "" do.
bool dataEmpty(const base::json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

// The decoding error is dropped on purpose: the fields that did decode are still used.
Account parseAccount(const base::json::Value& raw) {
  accountFields f;
  (void)base::json::from_value(raw, f);
  Account a;
  a.Username = f.Username;
  a.DisplayName = f.DisplayName;
  a.Email = f.Email;
  a.Quota = f.Quota;
  a.UsedQuota = f.UsedQuota;
  a.RequestCount = f.RequestCount;
  return a;
}

Manager::Manager(std::string path, base::http::Client http, config::Services services)
    : path_(std::move(path)), http_(std::move(http)), services_(std::move(services)) {}

std::shared_ptr<Manager> NewManager(std::string path, config::Services services) {
  // The session is loaded before the pointer is handed out, so no caller sees the manager without
  // it. Reply bodies are limited to 4 << 20 = 4,194,304 bytes.
  auto m = std::make_shared<Manager>(std::move(path),
                                     base::http::Client({.timeout = kAccountTimeout, .max_body_bytes = 4 << 20}),
                                     std::move(services));
  m->load();
  return m;
}

void Manager::load() {
  bool ok = false;
  const std::string text = readFile(path_, ok);
  if (!ok) return;
  Session s;
  // An undecodable file or one without a token is ignored, and the next sign-in replaces it.
  if (base::json::decode(text, s) || s.Token.empty()) return;  // left in place
  // A file with no "oem" decodes to an empty code, so it is deleted too unless the configured code
  // is empty.
  if (s.OEM != services_.OEM) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      base::logf("[home] 删除其他渠道的登录信息失败: {}", std::strerror(errno));
    }
    return;
  }
  base::WriterLock lk(mu_);
  sess_ = std::move(s);
}

std::optional<std::string> Manager::Token() const {
  base::ReaderLock lk(mu_);
  if (!sess_) return std::nullopt;
  // Returns a copy, which stays valid when another thread signs out after the lock is released.
  return sess_->Token;
}

std::string Manager::AccountKey() const {
  base::ReaderLock lk(mu_);
  if (!sess_) return "";
  std::string key;
  // "+86 138-0000 1111" becomes "8613800001111". The explicit ranges do not depend on the locale
  // and drop the bytes of non-ASCII characters. A phone without letters or digits gives "" even
  // with a session.
  for (char c : sess_->Phone) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

home::Status Manager::Status() const {
  home::Status st;
  st.Required = !services_.HomeBase.empty();
  st.OEM = services_.OEM;
  // services_ is const and needs no lock. LoggedIn and Phone are read under one lock, so they
  // describe the same session.
  base::ReaderLock lk(mu_);
  st.LoggedIn = sess_.has_value();
  if (sess_) st.Phone = sess_->Phone;
  return st;
}

base::Error Manager::set(std::optional<Session> s) {
  // Held to the end: otherwise two sign-ins could write the file in one order and replace sess_ in
  // the other.
  base::MutexLock file(fileMu_);
  if (s) {
    if (auto err = base::make_dirs(dirOf(path_), 0755)) return fileError("保存登录信息失败", err);
    if (auto err = writeAtomic(path_, base::json::marshal_indent(*s, 2))) return fileError("保存登录信息失败", err);
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return fileError("删除登录信息失败", errnoError(errno));
  }
  // Reached only once the file has changed; readers wait for no more than this assignment.
  base::WriterLock lk(mu_);
  sess_ = std::move(s);
  return base::Error();
}

base::Error Manager::signIn(std::string token, std::string phone) {
  // Stores the OEM code with the session, which load compares at the next start.
  return set(Session{std::move(token), std::move(phone), services_.OEM});
}

base::Error Manager::Login(const base::Context& ctx, std::string_view phoneIn, std::string_view password) {
  // Only the phone is trimmed; spaces in a password are part of it.
  const std::string phone = base::trim_space(phoneIn);
  if (phone.empty() || password.empty()) return base::Error::make("请输入手机号和密码");
  base::json::Value body = base::json::Value::object();
  body["password"] = std::string(password);
  body["phone"] = phone;
  base::http::Request req{
      .method = "POST",
      .url = services_.HomeBase + "/api/v1/auth/login/password?code=" + base::query_escape(services_.OEM),
      .headers = {{"Content-Type", "application/json"}},
      .body = base::json::marshal(body),
  };
  auto res = http_.do_request(ctx, req);
  if (!res) return unreachable(res.error());
  // The HTTP status is not looked at, so a refusal sent with status 401 still shows the service's
  // own message.
  const base::Result<cloud::Envelope> env = cloud::ReadEnvelope(res->body);
  if (!env) return base::errorf("登录响应解析失败: {}", env.error());
  // Code 0 without a usable token is still a failure and falls through to the message below.
  if (env->Code == 0) {
    if (std::string token = tokenOf(env->Data); !token.empty()) return signIn(std::move(token), phone);
  }
  return msgOr(env->Msg, "登录失败");
}

base::Result<cloud::Envelope> Manager::homePost(const base::Context& ctx, const std::string& url,
                                                const base::json::Value& body) const {
  base::http::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = base::json::marshal(body),
  };
  auto res = http_.do_request(ctx, req);
  if (!res) return unreachable(res.error());
  auto env = cloud::ReadEnvelope(res->body);
  if (!env) return base::errorf("响应解析失败: {}", env.error());
  // The envelope's code is left to the caller, as each has its own fallback text.
  return env;
}

base::Error Manager::SendSmsCode(const base::Context& ctx, std::string_view phoneIn, std::string_view sceneIn) {
  const std::string phone = base::trim_space(phoneIn);
  if (phone.empty()) return base::Error::make("请输入手机号");
  std::string url = services_.HomeBase + "/api/v1/auth/sms/send?code=" + base::query_escape(services_.OEM);
  // A blank scene leaves the parameter out; "reg ister" adds "&scene=reg+ister".
  if (const std::string scene = base::trim_space(sceneIn); !scene.empty()) url += "&scene=" + base::query_escape(scene);
  base::json::Value body = base::json::Value::object();
  body["phone"] = phone;
  auto env = homePost(ctx, url, body);
  if (!env) return env.error();
  if (env->Code == 0) return base::Error();
  return msgOr(env->Msg, "发送验证码失败");
}

base::Error Manager::Register(const base::Context& ctx, std::string_view phoneIn, std::string_view password,
                              std::string_view codeIn, std::string_view registerCode) {
  const std::string phone = base::trim_space(phoneIn);
  const std::string code = base::trim_space(codeIn);
  if (phone.empty() || password.empty() || code.empty()) return base::Error::make("请输入手机号、密码和验证码");
  base::json::Value body = base::json::Value::object();
  body["code"] = code;
  body["password"] = std::string(password);
  body["phone"] = phone;
  // Sent even when empty, so the body has the same four keys each time.
  body["register_code"] = base::trim_space(registerCode);
  auto env =
      homePost(ctx, services_.HomeBase + "/api/v1/auth/register?code=" + base::query_escape(services_.OEM), body);
  if (!env) return env.error();
  if (env->Code == 0) {
    if (std::string token = tokenOf(env->Data); !token.empty()) return signIn(std::move(token), phone);
  }
  return msgOr(env->Msg, "注册失败");
}

// The service is not told; only the local session ends.
base::Error Manager::Logout() { return set(std::nullopt); }

home::Account Manager::Account(const base::Context& ctx) const {
  home::Account a;
  // This local does not hide the namespace in base::http below, since a name before :: is looked
  // up only among namespaces, types and templates.
  const std::string base = services_.HomeBase;
  const auto token = Token();
  // No configured service and no session look the same to the caller: LoggedIn false and no error
  // text.
  if (base.empty() || !token) return a;
  a.LoggedIn = true;
  base::http::Request req{
      .url = base + "/api/v1/model-gateway/self",
      .headers = {{"Authorization", "Bearer " + *token}, {"Accept-Language", "zh-CN"}},
  };
  auto res = http_.do_request(ctx, req);
  if (!res) {
    if (base::http::failure_kind(res.error()) == base::http::FailureKind::InvalidRequest) {
      a.Error = res.error().text();
    } else {
      a.Error = "无法连接 Zado: " + res.error().text();
    }
    return a;
  }
  selfEnvelope env;
  auto parsed = base::json::parse(res->body);
  // A body that is not JSON leaves env at its defaults: no code, no message, no data.
  if (parsed) (void)base::json::from_value(*parsed, env);
  // Integer division keeps the class of the status: 204 / 100 is 2, 503 / 100 is 5. A missing code
  // passes, as does any code but -1.
  if (res->status / 100 == 2 && (!env.Code || *env.Code != -1)) {
    // Without data the whole body is taken as the record, which covers a service that replies with
    // the bare fields.
    home::Account got = parseAccount(dataEmpty(env.Data) ? (parsed ? *parsed : base::json::Value()) : env.Data);
    got.LoggedIn = true;
    return got;
  }
  a.Error = env.Msg.empty() ? "账户信息获取失败" : env.Msg;
  return a;
}

}  // namespace home
