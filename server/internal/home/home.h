// The user's account at the maker's cloud service ("Zado"): the service's addresses, sign-in
// (password, or registration with an SMS code), the session kept in session.json, the sign-in
// status, the account's name and credits, and the model catalogue of the model gateway.
//
// Every other cloud call of the server takes the session token from the Manager at the moment of
// the call (Token) and sends it only as "Authorization: Bearer <token>"; nobody keeps a copy.
// Secrets (token, password, SMS code) are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time_source.h"
#include "cloud/envelope.h"
#include "config/services.h"

namespace home {

// The defaults of the account service's addresses (config::Services holds the ones in force).
inline constexpr const char* kDefaultHomeBase = config::DefaultHomeBase;
inline constexpr const char* kDefaultOEM = config::DefaultOEM;

// The signed-in session; also the content of session.json.
struct Session {
  std::string Token;
  std::string Phone;  // as the user typed it, white space trimmed
  std::string OEM;    // the OEM code in force when the session was made

  static constexpr const char* json_name = "Session";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("token", &Session::Token), field("phone", &Session::Phone),
                      field("oem", &Session::OEM)};
  }
};

// The sign-in status the page shows.
struct Status {
  bool Required = false;  // an account service is configured, so the page asks for a sign-in
  bool LoggedIn = false;
  std::string OEM;
  std::string Phone;  // empty without a session

  static constexpr const char* json_name = "Status";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("required", &Status::Required), field("logged_in", &Status::LoggedIn),
                      field("oem", &Status::OEM), field("phone", &Status::Phone)};
  }
};

// The account's name and credits; failures land in Error, never in an error value.
struct Account {
  bool LoggedIn = false;
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::int64_t Quota = 0;  // the credit balance
  std::int64_t UsedQuota = 0;
  std::int64_t RequestCount = 0;
  std::string Error;

  static constexpr const char* json_name = "Account";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("logged_in", &Account::LoggedIn),   field("username", &Account::Username),
                      field("display_name", &Account::DisplayName), field("email", &Account::Email),
                      field("quota", &Account::Quota),          field("used_quota", &Account::UsedQuota),
                      field("request_count", &Account::RequestCount),
                      field("error", &Account::Error, omitempty)};
  }
};

// The six account fields of raw (the gateway's "self" record); LoggedIn false, Error empty. A
// field that does not decode stays zero.
Account parseAccount(const base::json::Value& raw);

// The session file could not be written or deleted; the session in memory did not change. The
// text is shown to the user; the cause is the system's error.
class SessionFileError : public base::ErrorNode {
 public:
  SessionFileError(std::string text, base::Error cause)
      : base::ErrorNode(std::move(text)), cause_(std::move(cause)) {}
  base::Error unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

// Time limit of every account call.
inline constexpr base::Duration kAccountTimeout = std::chrono::seconds(30);

// The account session. Safe for concurrent use: Token, AccountKey and Status take a read lock;
// the lock is never held across a network call or a file write.
class Manager {
 public:
  // Starts without a session; NewManager loads the file. Of services it uses HomeBase and OEM.
  Manager(std::string path, base::http::Client http, config::Services services = {});

  // The session token; nullopt without a session.
  std::optional<std::string> Token() const;
  // The session's phone reduced to its ASCII letters and digits; "" without a session. The
  // account folder is named after it.
  std::string AccountKey() const;
  home::Status Status() const;

  // Signs in with phone and password. On success session.json is written first (atomically,
  // mode 0600) and only then does the session change; a failed write is a SessionFileError and
  // leaves the session as it was, as does every other failure.
  base::Error Login(const base::Context& ctx, std::string_view phone, std::string_view password);
  // Asks the service to send an SMS code; scene is optional.
  base::Error SendSmsCode(const base::Context& ctx, std::string_view phone, std::string_view scene);
  // Registers an account with the SMS code (and an optional invitation code) and signs it in,
  // with the same file rule as Login.
  base::Error Register(const base::Context& ctx, std::string_view phone, std::string_view password,
                       std::string_view code, std::string_view registerCode);
  // Deletes session.json and forgets the session. A file already gone is no failure; any other
  // failure to delete it is a SessionFileError and the session stays.
  base::Error Logout();

  // The account's name and credits from the model gateway.
  home::Account Account(const base::Context& ctx) const;

  const std::string& path() const { return path_; }
  // The account service's base ("" for none) and the model gateway's under it.
  const std::string& HomeBase() const { return services_.HomeBase; }
  std::string GatewayBase() const { return services_.GatewayBase(); }

 private:
  friend std::shared_ptr<Manager> NewManager(std::string path, config::Services services);

  // The shared POST of SendSmsCode and Register: the reply's envelope, or the transport or
  // decoding failure.
  base::Result<cloud::Envelope> homePost(const base::Context& ctx, const std::string& url,
                                         const base::json::Value& body) const;
  // Signs in with token from a sign-in reply.
  base::Error signIn(std::string token, std::string phone);
  // Writes (or with none deletes) session.json, then replaces the session in memory.
  base::Error set(std::optional<Session> s) EXCLUDES(fileMu_, mu_);
  void load() EXCLUDES(mu_);

  std::string path_;
  base::http::Client http_;
  const config::Services services_;
  // fileMu_ keeps the file and sess_ changing together, one change at a time; it is taken
  // before mu_, which guards sess_ alone.
  base::Mutex fileMu_ ACQUIRED_BEFORE(mu_);
  mutable base::SharedMutex mu_;
  std::optional<Session> sess_ GUARDED_BY(mu_);
};

// The manager over the session file at path: the session in the file when it is readable, has a
// token and was made under the OEM code of services; a file of another OEM code is deleted. Never
// fails.
std::shared_ptr<Manager> NewManager(std::string path, config::Services services);

// Model catalogue.

// One model of the gateway's catalogue.
struct Model {
  std::string ID;  // the model name the gateway accepts
  std::string Label;
  std::string Category;                                   // "文本" or "语音" in the built-in rows
  std::optional<std::vector<std::string>> Capabilities;  // null in the built-in rows

  static constexpr const char* json_name = "Model";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Model::ID), field("label", &Model::Label), field("category", &Model::Category),
                      field("capabilities", &Model::Capabilities)};
  }
};

// The built-in list, for when no catalogue was ever fetched.
const std::vector<Model>& fallbackModels();

// homeBase + "/api/v1/model-gateway/catalog".
std::string catalogURL(const std::string& homeBase);
// One catalogue call to the account service at homeBase with token: the models in order,
// without those lacking an id, each without a label labelled with its id. May be empty.
base::Result<std::vector<Model>> FetchCatalog(const base::Context& ctx, const std::string& homeBase,
                                              const std::string& token);

inline constexpr base::Duration kCatalogTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kModelTTL = std::chrono::minutes(10);

// The catalogue, cached for a time to live. Get never fails: the fresh list, else the last good
// one, else the built-in one.
class ModelCache {
 public:
  ModelCache(std::shared_ptr<Manager> mgr, base::Duration ttl, base::TimeSource clock);

  std::vector<Model> Get(const base::Context& ctx);

 private:
  std::shared_ptr<Manager> mgr_;
  base::Duration ttl_;
  const base::TimeSource clock_;
  base::Mutex mu_;  // guards models_ and fetched_; never held during a fetch
  std::vector<Model> models_ GUARDED_BY(mu_);
  base::TimePoint fetched_ GUARDED_BY(mu_){};
};

// The ages of the catalogue are read from clock (the system's by default).
std::shared_ptr<ModelCache> NewModelCache(std::shared_ptr<Manager> mgr, base::Duration ttl = kModelTTL,
                                          base::TimeSource clock = {});


}  // namespace home
