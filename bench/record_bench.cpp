// A long session record against the built quillon-server: one broadcast of a room (started and
// stopped through the HTTP API, fake services on 127.0.0.1), then N entries written straight into
// its database (silences most of them, some fault windows, pauses and their ends, as a long
// broadcast with slow speech leaves them), then the program started again on that database and:
//
//  answer   the size and the time of GET /api/sessions/{id}/record as the pages ask for it (no
//           query), and with ?limit=1000; the whole record read page after page, where the
//           program pages;
//  memory   the program's resident memory before and at its peak while `concurrent` requests of
//           the record are in flight at once (/proc/<pid>/status VmRSS, and VmHWM after
//           clear_refs), and what that makes per request;
//  resume   the time of GET /api/live/autoresume, which the page asks at every socket opening.
//
// Usage: record_bench [--entries=N] [--concurrent=N] [--runs=N] [--server=PATH]
// (QUILLON_RECORD_<NAME> in the environment as well). --server runs another build of the program
// (an earlier one, for the figures before a change); the one built here by default.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flags.h"
#include "harness.h"
#include "testlib/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Json;

struct Options {
  int entries = 100'000;
  int concurrent = 20;
  int runs = 5;
  std::string server;
};

struct Row {
  std::string name, value, unit, how;
};
std::vector<Row> g_rows;
std::vector<std::string> g_faults;

std::string fmtNum(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void row(std::string name, std::string value, std::string unit, std::string how) {
  std::fprintf(stderr, "  %-48s %12s %-6s\n", name.c_str(), value.c_str(), unit.c_str());
  g_rows.push_back({std::move(name), std::move(value), std::move(unit), std::move(how)});
}

void fault(const std::string& what) {
  std::fprintf(stderr, "  FAULT: %s\n", what.c_str());
  g_faults.push_back(what);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(key + ":", 0) == 0) return std::atol(l.c_str() + key.size() + 1);
  }
  return 0;
}

// Sets the process's peak resident memory back to what it holds now.
void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string mib(long kb) { return fmtNum(static_cast<double>(kb) / 1024.0, 1); }

// The entries, after the session's own, in one transaction: of every 20, 18 silences of 1.5 to
// 4 s (queue_empty), then a tts_failing window with its reason, then a pause or its end; one
// every 10 s from the session's start on.
bool writeEntries(const std::string& db, const std::string& session, std::int64_t from, int n, std::string& error) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    error = sqlite3_errmsg(h);
    sqlite3_close(h);
    return false;
  }
  auto fail = [&] {
    error = sqlite3_errmsg(h);
    sqlite3_close(h);
    return false;
  };
  sqlite3_busy_timeout(h, 5000);
  sqlite3_int64 seq = 0;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?", -1, &st,
                           nullptr) != SQLITE_OK) {
      return fail();
    }
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) seq = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(
          h, "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) VALUES (?, ?, ?, ?, ?, ?)", -1,
          &st, nullptr) != SQLITE_OK) {
    return fail();
  }
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = from + static_cast<std::int64_t>(i) * 10'000;
    std::int64_t endAt = 0;
    std::string kind, detail;
    if (i % 20 == 18) {
      kind = "fault";
      endAt = at + 6000;
      detail =
          R"j({"fault":"tts_failing","reason":"语音合成失败: HTTP 429 Too Many Requests (dashscope.aliyuncs.com)"})j";
    } else if (i % 20 == 19) {
      kind = i % 40 == 19 ? "pause" : "unpause";
      detail = "{}";
    } else {
      const std::int64_t ms = 1500 + (i * 37) % 2500;
      kind = "silence";
      endAt = at + ms;
      detail = R"({"cause":"queue_empty","ms":)" + std::to_string(ms) + "}";
    }
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, seq + 1 + i);
    sqlite3_bind_int64(st, 3, at);
    sqlite3_bind_int64(st, 4, endAt);
    sqlite3_bind_text(st, 5, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, detail.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      return fail();
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_close(h);
  return true;
}

void run(const Options& o) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::LaunchOptions launch;
  launch.program = o.server;
  std::string session;
  std::int64_t startedAt = 0;
  {
    // One broadcast, to have a session with its record as the program keeps it.
    e2e::Server s(home, fakes, launch);
    if (!s.ok()) return fault("start: " + s.startupError());
    auto ws = s.ws();
    if (!ws.ok()) return fault("websocket: " + ws.error().text());
    e2e::EventLog log(std::move(ws).value());
    const e2e::ShopSetup shop = e2e::makeShop(s, log);
    if (shop.room.empty()) return fault("the shop's records could not be made");
    const std::size_t mark = log.size();
    auto start = s.call("POST", shop.roomPath() + "/start", R"({"output":"pc","voice":"longanhuan","maxHours":1})");
    if (start.status != 200) return fault("go live: " + start.body);
    if (!log.waitType(mark, "speaking.sentence")) return fault("no sentence: " + log.dump(mark));
    if (s.call("POST", shop.roomPath() + "/stop").status != 200) return fault("stop");
    auto list = s.call("GET", shop.roomPath() + "/sessions");
    if (list.status != 200 || !list.json.is_array() || list.json.empty()) return fault("sessions: " + list.body);
    session = list.json[0].value("id", "");
    startedAt = list.json[0].value("startedAt", std::int64_t{0});
  }
  std::string error;
  const auto w0 = Clock::now();
  if (!writeEntries(home.guestDB(), session, startedAt + 1, o.entries, error)) return fault("write: " + error);
  row("entries written into the database", std::to_string(o.entries), "",
      "one transaction, " + fmtNum(msSince(w0), 0) + " ms");

  e2e::Server s(home, fakes, launch);
  if (!s.ok()) return fault("start again: " + s.startupError());
  row("start on that database: to the hand-shake", fmtNum(static_cast<double>(s.startupTime().count()) / 1000.0, 0),
      "ms", "the first start after the entries were written (its schema brought up to date)");
  const pid_t pid = s.pid();
  const std::string path = "/api/sessions/" + session + "/record";
  (void)s.call("GET", path);  // the first read warms the file's pages

  auto timed = [&](const std::string& target, std::size_t& bytes, Json& last) {
    std::vector<double> ms;
    for (int i = 0; i < o.runs; ++i) {
      const auto t0 = Clock::now();
      auto r = s.call("GET", target);
      ms.push_back(msSince(t0));
      if (r.status != 200) fault(target + ": " + std::to_string(r.status));
      bytes = r.body.size();
      last = r.json;
    }
    return median(ms);
  };
  std::size_t bytes = 0;
  Json page;
  const double asPageMs = timed(path, bytes, page);
  const bool pages = page.is_object() && page.contains("more");
  row("GET record (no query): answer", fmtNum(static_cast<double>(bytes) / 1024.0, 1), "KiB",
      std::to_string(page.is_object() ? page["events"].size() : 0) + " entries" +
          (pages ? std::string(", more ") + (page.value("more", false) ? "true" : "false") : ", the whole record"));
  row("GET record (no query): time", fmtNum(asPageMs, 1), "ms",
      "median of " + std::to_string(o.runs) + ", one at a time");
  const double limitMs = timed(path + "?limit=1000", bytes, page);
  row("GET record ?limit=1000: answer", fmtNum(static_cast<double>(bytes) / 1024.0, 1), "KiB",
      std::to_string(page.is_object() ? page["events"].size() : 0) + " entries");
  row("GET record ?limit=1000: time", fmtNum(limitMs, 1), "ms", "median of " + std::to_string(o.runs));
  if (pages) {
    // The whole record, page after page, as a judge that needs it reads it.
    const auto t0 = Clock::now();
    std::size_t entries = 0, total = 0, n = 0;
    for (std::int64_t since = 0;; ++n) {
      auto r = s.call("GET", path + "?limit=1000" + (since ? "&since=" + std::to_string(since) : ""));
      if (r.status != 200) {
        fault("a page: " + std::to_string(r.status));
        break;
      }
      entries += r.json["events"].size();
      total += r.body.size();
      if (!r.json.value("more", false)) break;
      since = r.json.value("nextSince", std::int64_t{0});
    }
    row("the whole record, page after page", fmtNum(msSince(t0), 0), "ms",
        std::to_string(n + 1) + " pages of 1000, " + std::to_string(entries) + " entries, " +
            fmtNum(static_cast<double>(total) / 1048576.0, 1) + " MiB in all");
  }

  // Requests in flight at once: each thread waits at the gate, then asks.
  const long before = statusKb(pid, "VmRSS");
  resetPeak(pid);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.concurrent; ++i) {
    threads.emplace_back([&] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      // A connection of its own, waiting as long as the answer takes.
      auto c = testlib::RawConn::dial(s.port());
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + s.token() +
                              "\r\nConnection: close\r\n\r\n";
      if (!c || c->send(req)) {
        failed++;
        return;
      }
      auto r = c->readReply(false, std::chrono::minutes(5));
      if (!r || r->status != 200) failed++;
    });
  }
  const auto c0 = Clock::now();
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  const double allMs = msSince(c0);
  const long peak = statusKb(pid, "VmHWM");
  const long after = statusKb(pid, "VmRSS");
  if (failed) fault(std::to_string(failed.load()) + " of the requests in flight failed");
  const std::string n = std::to_string(o.concurrent);
  row("RSS before " + n + " requests in flight", mib(before), "MiB", "VmRSS");
  row("RSS at the peak of " + n + " requests in flight", mib(peak), "MiB",
      "VmHWM after clear_refs; all answered in " + fmtNum(allMs, 0) + " ms; VmRSS after " + mib(after) + " MiB");
  row("server memory per request in flight", mib((peak - before) / o.concurrent), "MiB", "(peak - before) / " + n);

  std::vector<double> resume;
  for (int i = 0; i < o.runs; ++i) {
    const auto t0 = Clock::now();
    auto r = s.call("GET", "/api/live/autoresume");
    resume.push_back(msSince(t0));
    if (r.status != 200) fault("autoresume: " + std::to_string(r.status));
  }
  row("GET /api/live/autoresume: time", fmtNum(median(resume), 1), "ms",
      "median of " + std::to_string(o.runs) + "; the newest session holds the entries (ended by hand)");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bench::Flags f("QUILLON_RECORD_", {"entries", "concurrent", "runs", "server"}, argc, argv);
  Options o;
  f.number("entries", o.entries);
  f.number("concurrent", o.concurrent);
  f.number("runs", o.runs);
  f.text("server", o.server);
  std::fprintf(stderr, "record_bench: %s, %d entries\n", o.server.empty() ? QUILLON_SERVER_BIN : o.server.c_str(),
               o.entries);
  run(o);
  std::printf("| name | value | unit | how measured |\n|---|---:|---|---|\n");
  for (const auto& r : g_rows) {
    std::printf("| %s | %s | %s | %s |\n", r.name.c_str(), r.value.c_str(), r.unit.c_str(), r.how.c_str());
  }
  if (!g_faults.empty()) {
    std::printf("\nFaults seen:\n");
    for (const auto& x : g_faults) std::printf("- %s\n", x.c_str());
  }
  return g_faults.empty() ? 0 : 2;
}
