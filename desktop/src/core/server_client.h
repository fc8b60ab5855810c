// The desktop program's one door to its local server: every route of the server's API that it
// calls, with the address (127.0.0.1 and the connection's port), the token header, the body of
// the request and the reading of the answer. The live status (GET /api/live/current), the
// room's stop (POST /api/rooms/{id}/stop) with why it ends, as the operator's 关闭直播 does, so
// the session ends as "ended", the automatic resume (POST /api/live/autoresume, and its last
// answer, GET /api/live/autoresume), the settings for the diagnostics file (GET /api/config,
// /api/preferences), and the posts of the console poller (the views' heartbeats, the captured
// Buyin answers, the anchor dashboard's comments).
//
// Two ways in, one reading of the answers: ServerClient answers on the event loop of the thread
// that made it (the close guard, the automatic resume); read_live_now, read_server_json and
// post_sidecar are for threads that run no event loop (a worker of the task pool, keep-awake's
// check, the poller's relay). Every call has its own time limit. The token goes into the
// Authorization header and nowhere else: no log line and no error text holds it, or the address.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "core/connection.h"

class QNetworkAccessManager;

namespace quillon {

// The routes of the server's API that the desktop program calls.
namespace route {
inline constexpr const char* kLiveCurrent = "/api/live/current";
inline constexpr const char* kAutoResume = "/api/live/autoresume";
inline constexpr const char* kConfig = "/api/config";
inline constexpr const char* kPreferences = "/api/preferences";
inline constexpr const char* kAnchorHeartbeat = "/api/anchor/heartbeat";
inline constexpr const char* kAnchorComments = "/api/anchor/comments";
inline constexpr const char* kBuyinHeartbeat = "/api/buyin/heartbeat";
inline constexpr const char* kBuyinCapture = "/api/buyin/capture";
// /api/rooms/{id}/stop, the id percent-encoded.
std::string room_stop(const std::string& room_id);
}  // namespace route

// The live loop's state as the server reports it.
struct LiveNow {
  std::string state;    // "idle", "preparing", "running", "stopping"
  std::string room_id;  // the room of the broadcast; empty when there is none
  // A room is on air: "preparing" or "running".
  bool on_air() const { return state == "preparing" || state == "running"; }
};

// Why the live state could not be read (without the reason): the texts of its errors begin with
// it.
extern const char* const kLiveStateUnknown;

// Why a broadcast is stopped, as the server's record keeps it: the operator's own stop (their close
// of the window after the question), and a quit nobody answered.
inline constexpr const char* kStopByOperator = "operator";
inline constexpr const char* kStopByQuit = "quit";

// What the server answered to a request for the automatic resume.
struct ResumeAnswer {
  int status = 0;       // 200 when the broadcast is live again
  std::string code;     // "resumed", or the server's reason for not resuming ("cap", "none", …)
  std::string message;  // the server's own text, for the log and the notification
  bool resumed() const { return status == 200; }
};

// What the server answered last to a request for the automatic resume (the "last" of
// GET /api/live/autoresume): its code ("resumed", or why not), the reason it was given and the
// server's message; all empty when this server has had no request.
struct LastResume {
  std::string code;
  std::string reason;
  std::string message;
};

// The calls on the event loop of the thread that made the client; done is called once, from it.
class ServerClient : public QObject {
  Q_OBJECT

 public:
  explicit ServerClient(QObject* parent = nullptr);

  // The live state, or an error ("无法确认是否在直播: " and why: no answer within timeout, an
  // error status, an answer that is no live state).
  void read(const Connection& c, std::chrono::milliseconds timeout, std::function<void(base::Result<LiveNow>)> done);
  // Stops the room's broadcast for reason (kStopBy…); nil, or an error with the server's own
  // text (or why it did not answer within timeout).
  void stop(const Connection& c, const std::string& room_id, const char* reason, std::chrono::milliseconds timeout,
            std::function<void(base::Error)> done);
  // Asks the server to start again the broadcast that ended unexpectedly; reason is what happened
  // ("server-died", "desktop-restarted"). Any answer of the server is a ResumeAnswer; an error
  // only when no answer came within timeout (or none at all).
  void resume(const Connection& c, const std::string& reason, std::chrono::milliseconds timeout,
              std::function<void(base::Result<ResumeAnswer>)> done);
  // The server's last answer to a request for the automatic resume; an error when no answer came
  // within timeout, or one that is no such state.
  void last_resume(const Connection& c, std::chrono::milliseconds timeout,
                   std::function<void(base::Result<LastResume>)> done);

 private:
  QNetworkAccessManager* net_;
};

// ServerClient::read on a thread that runs no event loop (a worker of a pool, keep-awake's
// check): it blocks until the answer.
base::Result<LiveNow> read_live_now(const Connection& c, std::chrono::milliseconds timeout);

// GET path (a route::k…) of the server's API, on a thread that runs no event loop: the JSON
// answer, or an error (no answer within timeout, an error status with the server's text, an
// answer that is no JSON).
base::Result<base::json::Value> read_server_json(const Connection& c, const std::string& path,
                                                 std::chrono::milliseconds timeout);

// Sends one POST of body (JSON) to path (a route::k…) on the server of c, after the posts made
// before it, from a thread of its own, and returns at once; the answer, or a failure, is dropped.
// Posts made while 512 wait (a server that hangs) are dropped.
void post_sidecar(const Connection& c, std::string path, std::string body);
// How many posts of post_sidecar are waiting or under way; waits until none is (false when
// timeout passed first). The program waits for them briefly on its way out, tests before they
// look.
int posts_in_flight();
bool wait_for_posts(std::chrono::milliseconds timeout);

}  // namespace quillon
