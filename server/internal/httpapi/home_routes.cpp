// The account routes (status, sign-in, SMS code, registration, sign-out, account record), the
// model catalogue, and the attachment of the cloud drive.

#include <memory>

#include "base/chan.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "home/home.h"
#include "httpapi/server.h"
#include "liveloop/loop.h"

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


// The answer of a failed sign-in, registration or sign-out: 500 when the session file could not
// be changed, else the route's own status.
void writeHomeErr(ResponseWriter& w, int status, const base::Error& err) {
  if (base::as<::home::SessionFileError>(err)) {
    base::logf("[home] {}", err);
    status = 500;
  }
  writeErr(w, status, base::redact_detail(err.text()));
}

void noAccount(ResponseWriter& w) { writeErr(w, 503, "账户服务暂不可用"); }

}  // namespace

void HomeRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/home/status", &HomeRoutes::homeStatus);
  addRoute(m, this, "POST", "/api/home/login", &HomeRoutes::homeLogin);
  addRoute(m, this, "POST", "/api/home/sms", &HomeRoutes::homeSms);
  addRoute(m, this, "POST", "/api/home/register", &HomeRoutes::homeRegister);
  addRoute(m, this, "POST", "/api/home/logout", &HomeRoutes::homeLogout);
  addRoute(m, this, "GET", "/api/home/account", &HomeRoutes::homeAccount);
  addRoute(m, this, "GET", "/api/models", &HomeRoutes::listModels);
}

void HomeRoutes::homeStatus(ResponseWriter& w, Request&) {
  if (!home) return noAccount(w);
  writeJSON(w, home->Status());
}

void HomeRoutes::homeLogin(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  loginBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->Login(r.context(), b.Phone, b.Password)) return writeHomeErr(w, 401, err);
  writeJSON(w, home->Status());
}

void HomeRoutes::homeSms(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  smsBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->SendSmsCode(r.context(), b.Phone, b.Scene)) return writeHomeErr(w, 400, err);
  w.writeHeader(204);
}

void HomeRoutes::homeRegister(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  registerBody b;
  if (!decode(w, r, b)) return;
  if (auto err = home->Register(r.context(), b.Phone, b.Password, b.Code, b.RegisterCode)) {
    return writeHomeErr(w, 400, err);
  }
  writeJSON(w, home->Status());
}

// A sign-out ends the live room first, with the sign-out as its reason, so that no broadcast goes
// on (or is resumed later) for an account that signed out: the page stops the room itself before
// it signs out, and this stops one that went live meanwhile (a resume that landed beside the
// sign-out). The sign-out never fails for it: a stop that fails is logged, and one that takes
// longer than signOutStopWait goes on by itself while the sign-out answers.
void HomeRoutes::stopForSignOut() {
  if (!loop || loop->State() == types::LoopState::Idle) return;
  auto done = std::make_shared<base::Chan<base::Error>>(1);
  const bool started = signOutStops.go("sign-out stop", [l = loop, done](const base::Context&) {
    done->try_send(l->Stop(liveloop::EndReason::SignOut));
  });
  // No thread to be had (logged by the group): the stop runs here, however long it takes.
  if (!started) done->try_send(loop->Stop(liveloop::EndReason::SignOut));
  auto got = done->recv(signOutStopWait);
  if (!got.ok()) {
    base::logf("[home] sign-out: the live room is still stopping after {}; signing out meanwhile",
               base::format_duration(signOutStopWait));
  } else if (got.value && *got.value) {
    base::logf("[home] sign-out: stop the live room: {}", *got.value);
  } else {
    base::logf("[home] sign-out: the live room stopped");
  }
}

void HomeRoutes::homeLogout(ResponseWriter& w, Request&) {
  if (!home) return noAccount(w);
  // First no resume can start any more, then what is live stops.
  if (resume) resume->signedOut();
  stopForSignOut();
  if (auto err = home->Logout()) return writeHomeErr(w, 500, err);
  writeJSON(w, home->Status());
}

void HomeRoutes::homeAccount(ResponseWriter& w, Request& r) {
  if (!home) return noAccount(w);
  ::home::Account a = home->Account(r.context());
  if (!a.Error.empty()) a.Error = base::redact_detail(a.Error);
  writeJSON(w, a);
}

void HomeRoutes::listModels(ResponseWriter& w, Request& r) {
  if (!models) return writeJSON(w, ::home::fallbackModels());
  writeJSON(w, models->Get(r.context()));
}

}  // namespace httpapi
