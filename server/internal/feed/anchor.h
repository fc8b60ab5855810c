// The comment feed: what the desktop program scrapes from the comment panel of the Douyin live
// anchor dashboard (viewers' comments and room events), filtered, classified and kept with its
// reply outcome, and the picker that hands one item at a time to the live loop to be answered by
// voice: about every replyEvery, sooner for buying questions.
//
// One feed per server, in memory only. Its mutex guards everything but the fixed dashboard host
// and the clock-change signal; it is held only inside the feed's own operations, so never while
// the live loop is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "feed/consoles.h"
#include "liveloop/event.h"

namespace feed {

// The class of a scraped item, lowest priority first: classes compare by priority. It is never
// written as JSON.
enum class CommentClass {
  Spam = -1,     // no substance: skipped at once
  Event = 0,     // a room event
  Chat = 1,      // any other comment
  Question = 2,  // a question
  Buy = 3,       // a question about buying
};

inline constexpr std::size_t kAnchorRecentKeep = 100;
inline constexpr std::chrono::seconds kAnchorDedupeTTL{180};
inline constexpr std::size_t kAnchorSamplesMax = 40;
inline constexpr std::chrono::seconds kAnchorDefaultReplyEvery{30};
inline constexpr std::chrono::seconds kAnchorMinGap{15};
inline constexpr std::size_t kAnchorBurst = 5;
inline constexpr std::size_t kAnchorBacklogKeep = 3;
inline constexpr std::chrono::seconds kAnchorPendingTimeout{90};
inline constexpr std::chrono::seconds kAnchorTick{1};
inline constexpr std::chrono::seconds kAnchorHeartbeatFresh{10};
inline constexpr std::chrono::seconds kAnchorMinReplyEvery{10};
inline constexpr std::chrono::seconds kAnchorMaxReplyEvery{600};
inline constexpr std::size_t kAnchorStatusRecent = 30;
inline constexpr std::size_t kAnchorMaxUserRunes = 24;
inline constexpr std::size_t kAnchorMaxTextRunes = 100;

using feedClock = std::chrono::steady_clock;
using feedTime = feedClock::time_point;

// One scraped item and its outcome.
struct LiveComment {
  std::string Kind;   // "comment", or the room event as posted ("enter", "follow", "like", …)
  std::string User;   // trimmed
  std::string Text;   // trimmed
  std::string At;     // intake time, RFC 3339, local offset
  bool Replied = false;  // no longer waiting: handed over, skipped, failed or answered
  std::string Reply;
  std::string Status;  // "" while waiting or handed over
  std::string Reason;

  feedTime at{};                     // intake time
  std::optional<feedTime> pickedAt;  // when it was handed over

  CommentClass cls() const;
  // Settles it as skipped.
  void skip(std::string reason);

  static constexpr const char* json_name = "LiveComment";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("kind", &LiveComment::Kind),       field("user", &LiveComment::User),
                      field("text", &LiveComment::Text),       field("at", &LiveComment::At),
                      field("replied", &LiveComment::Replied), field("reply", &LiveComment::Reply, omitempty),
                      field("status", &LiveComment::Status, omitempty),
                      field("reason", &LiveComment::Reason, omitempty)};
  }
};

// The feed's clocks, random source and tick. Tests put their own in.
struct AnchorClock {
  // The steady clock for ages and the schedule, the wall clock for intake texts; the system's
  // by default.
  base::TimeSource time;
  std::function<double()> random;  // uniform in [0, 1); a seeded pseudo-random generator when unset
  std::chrono::nanoseconds tick = kAnchorTick;  // period of the auto-reply task
};

// The longest time an item of the class may wait before it is skipped as too old.
std::chrono::nanoseconds anchorMaxAge(CommentClass cls);

// Whether a scraped item is no real comment (dropped without a trace).
bool junkComment(std::string_view user, std::string_view text);
// The class of a comment's text.
CommentClass classifyComment(std::string_view text);

class AnchorFeed {
 public:
  // dashboardHost: the host a heartbeat's page must be on to count as logged in (a page
  // elsewhere does not); the real console's (anchorConsoleHost of the default origin) unless
  // given. The server passes the host of the origin it was configured with.
  explicit AnchorFeed(AnchorClock clock = {}, std::string dashboardHost = anchorConsoleHost());

  // Replaces the clocks; the auto-reply task takes the new tick at once.
  void setClock(AnchorClock clock) EXCLUDES(mu_);
  feedTime now() EXCLUDES(mu_);
  std::chrono::system_clock::time_point wallNow() EXCLUDES(mu_);
  std::chrono::nanoseconds tick() EXCLUDES(mu_);
  // Raised by setClock, for the auto-reply task.
  base::Signal& clockChanged() { return clockChanged_; }

  void heartbeat(std::string url, bool panelFound) EXCLUDES(mu_);
  // (window open, logged in).
  std::pair<bool, bool> status() EXCLUDES(mu_);
  // The wall time of the last heartbeat from the signed-in dashboard with its comment panel
  // (comments could come); none before one.
  std::optional<std::chrono::system_clock::time_point> deliveringAt() EXCLUDES(mu_);

  bool add(LiveComment c) EXCLUDES(mu_);
  // Takes the item in at now; false for a duplicate (then nothing changes).
  bool addAt(LiveComment c, feedTime now) EXCLUDES(mu_);
  // Sweeps the waiting items and picks at most one to answer.
  std::optional<LiveComment> next(feedTime now) EXCLUDES(mu_);

  void markReplied(const std::string& user, const std::string& text) EXCLUDES(mu_);
  void setStatus(const std::string& user, const std::string& text, const std::string& status,
                 const std::string& reason) EXCLUDES(mu_);
  // Records the outcome a "comment" event of the live loop carries.
  void outcome(const liveloop::Event& ev) EXCLUDES(mu_);

  struct Snapshot {
    std::vector<LiveComment> recent;
    std::int64_t total = 0;
    bool autoReply = false;
  };
  Snapshot snapshot() EXCLUDES(mu_);
  void clearRecent() EXCLUDES(mu_);
  void addSample(base::json::Value raw) EXCLUDES(mu_);
  std::vector<base::json::Value> samples() EXCLUDES(mu_);

  bool capture() EXCLUDES(mu_);
  bool panelFound() EXCLUDES(mu_);
  std::chrono::nanoseconds replyEvery() EXCLUDES(mu_);
  // The settings route's changes, each optional.
  void applySettings(std::optional<bool> autoReply, std::optional<bool> capture, std::optional<std::int64_t> everySec)
      EXCLUDES(mu_);
  // The kind of the newest item with that user and text; "comment" when there is none.
  std::string kindOf(const std::string& user, const std::string& text) EXCLUDES(mu_);

 private:
  void scheduleNext(feedTime now) REQUIRES(mu_);
  // Whether a heartbeat from that page is the signed-in dashboard's.
  bool dashboardPage(const std::string& url) const;
  LiveComment* newest(const std::string& user, const std::string& text) REQUIRES(mu_);
  double random() REQUIRES(mu_);

  const std::string dashboardHost_;  // set when made, only read
  base::Signal clockChanged_;        // safe for any thread on its own
  base::Mutex mu_;                    // guards every field below
  AnchorClock clock_ GUARDED_BY(mu_);
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  std::string hbURL_ GUARDED_BY(mu_);
  std::optional<feedTime> hbTime_ GUARDED_BY(mu_);
  bool panelFound_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::system_clock::time_point> deliveringAt_ GUARDED_BY(mu_);
  std::deque<LiveComment> recent_ GUARDED_BY(mu_);
  std::int64_t total_ GUARDED_BY(mu_) = 0;
  std::map<std::string, feedTime> seen_ GUARDED_BY(mu_);
  bool autoReply_ GUARDED_BY(mu_) = true;
  bool capture_ GUARDED_BY(mu_) = true;
  std::chrono::nanoseconds replyEvery_ GUARDED_BY(mu_) = kAnchorDefaultReplyEvery;
  std::optional<feedTime> nextReply_ GUARDED_BY(mu_);
  std::optional<feedTime> lastPick_ GUARDED_BY(mu_);
  std::deque<base::json::Value> samples_ GUARDED_BY(mu_);
};

}  // namespace feed
