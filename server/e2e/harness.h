// What every test of the built program needs: the program started the way the desktop program
// starts it (a child process, its hand-shake line read, its token kept), requests to its HTTP
// API, a reader of its WebSocket events, and fake outside services on 127.0.0.1 (a
// chat-completions service and DashScope speech that answer with real audio) whose failures and
// slowness a test can switch on and off while the program runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/ws_client.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = base::json::Value;

// Bounds against hangs only; no test asserts on how fast anything is.
inline constexpr auto kStartBound = std::chrono::milliseconds(60s);
inline constexpr auto kDeadline = std::chrono::milliseconds(20s);

inline constexpr char kSpeechPath[] = "/api/v1/services/aigc/multimodal-generation/generation";
inline constexpr char kClipPath[] = "/audio/clip.wav";

// Eight typed lines, the way the model is asked to answer.
extern const char kScript[];

// A chat-completions reply whose only choice says content.
std::string chatReply(const std::string& content);
// A mono 16-bit WAV of ms milliseconds of one constant, non-zero sample at 48 kHz: every
// zero sample on the output is silence between clips.
std::string clipWAV(int ms = 300, std::int16_t sample = 1200);

int64_t nowMs();

// Polls fn until it is true or the bound passed.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound = kDeadline);

// How the fakes answer; every field may change while the program runs.
struct Behaviour {
  std::atomic<int> delayMs{0};   // wait this long before answering
  std::atomic<int> failStatus{0};  // answer this status with an error body instead (0: answer well)
};

// The language model and the speech service. The model answers every request with kScript
// (or what replyFor returns); speech answers with the URL of a clip it serves itself.
class Fakes {
 public:
  Fakes();
  testlib::FakeHttpServer model;
  testlib::FakeHttpServer speech;
  Behaviour modelBehaviour;
  Behaviour speechBehaviour;
  // The model's answer for a request body; kScript when not set. Set before the program starts.
  std::function<std::string(const std::string& requestBody)> replyFor;
  // Clip length of every synthesis.
  std::atomic<int> clipMs{300};

  std::string llmBaseURL() const { return model.baseURL() + "/v1/"; }
  // Synthesis requests answered so far (well or not).
  std::size_t syntheses() const;
};

// One answer body of the maker's cloud by its name in the cloud's fixture file (testdata/cloud.json,
// which the web UI's harness reads too), as the file has it; null, and a failure of the calling
// test, when the file or the name is missing.
Json cloudAnswer(const std::string& name);

// The settings file that points the program at the fakes: the model, DashScope speech with the
// voice "longanhuan", a low queue watermark and a short gap. extra overrides or adds keys.
Json fakeConfig(const Fakes& fakes, const Json& extra = Json::object());

// A user's home folder for the program: the settings file goes to its configuration folder.
class Home {
 public:
  Home();
  const std::string& path() const { return dir_.path(); }
  std::string appDir() const { return dir_.path() + "/.config/Quillon"; }
  void writeConfig(const Json& cfg) const;
  // The guest's database (nobody signed in).
  std::string guestDB() const { return appDir() + "/accounts/_guest/quillon.db"; }

 private:
  testlib::TempDir dir_;
};

struct Reply {
  int status = 0;
  std::string body;
  Json json;  // the parsed body; null when it is empty or no JSON
  std::string error() const;
};

struct LaunchOptions {
  // The SDL output: "dummy" or "disk" (then diskFile receives the raw output samples).
  std::string audioDriver = "dummy";
  std::string diskFile;
  // Speech base address (DashScope); the fakes' when launched with them.
  std::string dashscopeBaseURL;
  // The maker's cloud; a dead local address keeps the account signed out.
  std::string homeBaseURL = "http://127.0.0.1:9";
  std::map<std::string, std::string> extraEnv;
  // When set, the program runs with this limit on open files, soft and hard (under prlimit), so
  // that it cannot raise it.
  int openFiles = 0;
  // Another build of the program to run (a bench comparing two); the one built here when empty.
  std::string program;
};

// The built program, started with its hand-shake read.
class Server {
 public:
  // Starts the program for home. ok() is false when it did not give its hand-shake line;
  // startupError() then says why.
  Server(const Home& home, const LaunchOptions& options);
  Server(const Home& home, const Fakes& fakes, LaunchOptions options = {});
  bool ok() const { return port_ != 0; }
  const std::string& startupError() const { return startupError_; }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  testlib::Process& proc() { return *proc_; }
  pid_t pid() const { return proc_->pid(); }
  std::string err() { return proc_->err(); }
  // Time from the start of the child to its hand-shake line.
  std::chrono::microseconds startupTime() const { return startupTime_; }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") const;
  Reply call(const std::string& method, const std::string& target, const char* body) const {
    return call(method, target, std::string(body));
  }
  Reply call(const std::string& method, const std::string& target, const Json& body) const {
    return call(method, target, base::json::marshal(body));
  }
  // Connects a WebSocket client with the token (rcvbuf as testlib::WsClient::connect).
  base::Result<testlib::WsClient> ws(int rcvbuf = 0) const;

  // What the sanitizers of the program reported on standard error; empty when nothing.
  std::string sanitizerReports();

 private:
  std::unique_ptr<testlib::Process> proc_;
  uint16_t port_ = 0;
  std::string token_;
  std::string startupError_;
  std::chrono::microseconds startupTime_{0};
};

// Reads every event of a WebSocket on its own thread and keeps them in arrival order.
class EventLog {
 public:
  explicit EventLog(testlib::WsClient ws);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  std::size_t size() const;
  std::vector<Json> since(std::size_t from) const;
  Json at(std::size_t i) const;
  // The reader's failure (connection lost, not JSON); empty while all is well.
  std::string failure() const;
  // The index of the first event at or after from that matches; nullopt at the bound.
  std::optional<std::size_t> waitFor(std::size_t from, const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds bound = kDeadline) const;
  std::optional<std::size_t> waitType(std::size_t from, const std::string& type,
                                       std::chrono::milliseconds bound = kDeadline) const;
  std::optional<std::size_t> waitState(std::size_t from, const std::string& state,
                                        std::chrono::milliseconds bound = kDeadline) const;
  // One line of JSON per event since from, for failure messages.
  std::string dump(std::size_t from = 0) const;

 private:
  void run();

  testlib::WsClient ws_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Json> events_;
  std::string failure_;
};

// The base of a suite whose tests are the steps of one road through one running program, written
// in the order they run (GoogleTest's order for a suite; not under --gtest_shuffle). The suite's
// fixture makes what its steps share in SetUpTestSuite (a failure there skips them all) and keeps
// it until TearDownTestSuite; each step covers one thing and leaves the program where the next
// one begins. A step runs only when every step before it ran to its end: a failed ASSERT_ ends
// the road there, as when the road was one test, and a step a filter picks alone is skipped, as
// it has nothing to build on.
class Road : public ::testing::Test {
 protected:
  void SetUp() override;
};

// The options of a program whose output goes to file, raw samples written by the "disk" audio
// driver, where a test reads what was played.
LaunchOptions onDisk(const std::string& file);

// Starts the one program of a road's suite: writes the settings that point at fakes into home,
// launches the program there with options and reads its WebSocket's events from the start, into
// server and events. A failure fails the calling test (in SetUpTestSuite: the road's steps are
// all skipped).
void launchRoad(const Home& home, const Fakes& fakes, const LaunchOptions& options, std::unique_ptr<Server>& server,
                 std::unique_ptr<EventLog>& events);

// The records of a broadcast ready to go live: two products, one enabled host, one room with
// both products, and (when withScripts) their scripts written by the fake model.
struct ShopSetup {
  std::string product1, product2, host, room;
  std::string roomPath() const { return "/api/rooms/" + room; }
};
// Fails the calling test (ADD_FAILURE) and returns what it made so far when a step fails.
ShopSetup makeShop(const Server& s, EventLog& events, bool withScripts = true);

// Reads a SQLite database file's "PRAGMA integrity_check" answer ("ok" when intact) and the
// rows of a query, each row its columns as texts; opened read-only, waiting up to 5 s while the
// running program holds a write lock.
std::string integrityCheck(const std::string& dbPath);
std::vector<std::vector<std::string>> queryRows(const std::string& dbPath, const std::string& sql);

// Clients that hold connections to the program without ever showing the token, as any local
// process can: idle ones connect and wait; slow ones send the start of a request's header, one
// byte every 100 ms from a thread of their own, and never finish it.
class ConnFlood {
 public:
  // ok() is false when a connection could not be made; error() says why.
  ConnFlood(uint16_t port, int idle, int slow);
  ~ConnFlood();
  ConnFlood(const ConnFlood&) = delete;
  ConnFlood& operator=(const ConnFlood&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int size() const { return static_cast<int>(idle_.size() + slow_.size()); }
  // How many of them the program has closed by now (nothing is ever answered to them, so a
  // readable one is closed).
  int closed();

 private:
  std::vector<testlib::RawConn> idle_, slow_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

// The number of threads and of open files of a process (0 when they cannot be read).
int threadCount(pid_t pid);
int openFileCount(pid_t pid);

// The text between open and close in s; empty when either is missing.
std::string between(const std::string& s, const std::string& open, const std::string& close);
// The last n code points of a UTF-8 text.
std::string lastChars(const std::string& s, std::size_t n);

}  // namespace e2e
