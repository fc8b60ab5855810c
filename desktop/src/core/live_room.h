// Whether a room of the local server is on air, ending it, and starting again a broadcast that
// ended unexpectedly, through the server's own API: the live status (GET /api/live/current), the
// room's stop (POST /api/rooms/{id}/stop) with why it ends, as the operator's 关闭直播 does, so
// the session ends as "ended", and the automatic resume (POST /api/live/autoresume, and its last
// answer, GET /api/live/autoresume). The close
// guard, a quit nobody answers, the updater's switch and the automatic resume all ask through
// here, and the diagnostics file reads the server's settings through it. Every call has its own time limit, and the texts of its errors never hold the address or
// the token.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "core/connection.h"

class QNetworkAccessManager;

namespace quillon {

// The live loop's state as the server reports it.
struct LiveNow {
  std::string state;    // "idle", "preparing", "running", "stopping"
  std::string room_id;  // the room of the broadcast; empty when there is none
  // A room is on air: "preparing" or "running".
  bool on_air() const { return state == "preparing" || state == "running"; }
};

// Why the live state could not be read (without the reason): the texts of read's errors begin
// with it.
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
class LiveRoomClient : public QObject {
  Q_OBJECT

 public:
  explicit LiveRoomClient(QObject* parent = nullptr);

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

// read on a thread that runs no event loop (a worker of a pool): it blocks until the answer.
base::Result<LiveNow> read_live_now(const Connection& c, std::chrono::milliseconds timeout);

// GET path of the server's API with the token, on a thread that runs no event loop: the JSON
// answer, or an error (no answer within timeout, an error status with the server's text, an
// answer that is no JSON).
base::Result<base::json::Value> read_server_json(const Connection& c, const std::string& path,
                                                 std::chrono::milliseconds timeout);

}  // namespace quillon
