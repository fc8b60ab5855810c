// The record of the sessions: what happened in each broadcast (its start, the operator's pauses
// and focus changes, fault windows, silences, automatic resumes, its end) and its totals.
//
// The loop changes a session's record in memory as things happen and one task writes the
// changes to the store, at most once every `every`; the start and the end of a broadcast are
// written at once by the caller. What a write could not put in (a full disk) stays in memory
// and goes with the next write that succeeds, so the speaking loop never waits for the database
// and a failing one loses nothing but what a crash takes with it.
//
// What stays in memory is bounded: an entry written leaves it, but for the live session's open
// fault windows (to be closed) and its roll-ups (to be counted on); of the windows closed only
// the last few of each kind are kept, to tell a silence's cause. A session keeps its first
// `silencesKept` silences of each cause one by one; past them, the silences of that cause are
// counted (how many, how long) in one "silence.rollup" entry, a window from the start of the
// first to the end of the last. The totals count every silence.
//
// Locks: mu_ guards the sessions; it may be taken while the loop's mutex is held, never the
// other way round, and nothing else is called while it is held. writeMu_ makes one write at a
// time (taken before mu_): an entry numbered by the store is never put in twice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "liveloop/event.h"
#include "liveloop/loop.h"
#include "store/store.h"
#include "types/types.h"

namespace liveloop {

class recorder {
 public:
  // store may be null: then nothing is kept beyond the live session.
  recorder(std::shared_ptr<store::RecordStore> store, std::function<void(Event)> publish);

  void configure(base::TimeSource clock, base::Duration every, std::int64_t silencesKept) EXCLUDES(mu_);
  // Unix ms of the record's clock.
  std::int64_t now() EXCLUDES(mu_);

  // A broadcast begins: its record row and its first entries (numbered here, from 1).
  void open(types::SessionRecord rec, std::vector<types::RecordEntry> first) EXCLUDES(mu_);
  // Appends an entry to the session's record and returns its number; for a session that is not
  // open here the store numbers it after the stored ones (0 is returned).
  std::int64_t add(const std::string& sessionID, types::RecordKind kind, std::int64_t at, std::int64_t endAt,
                   base::json::Value detail) EXCLUDES(mu_);
  // A silence of an open session, from from to to: an entry while fewer of its cause are kept,
  // else counted into its cause's roll-up.
  void silence(const std::string& sessionID, std::int64_t from, std::int64_t to, const std::string& cause)
      EXCLUDES(mu_);
  // A fault window of an open session: opened once (a second open while it is open does
  // nothing), closed at the first close.
  void faultOpen(const std::string& sessionID, FaultKind kind, std::int64_t at, const std::string& reason)
      EXCLUDES(mu_);
  void faultClose(const std::string& sessionID, FaultKind kind, std::int64_t at) EXCLUDES(mu_);
  // The first of kinds (in that order) whose window overlapped (from, to): one that began as the
  // time ended, or ended as it began, did not.
  std::optional<FaultKind> faultDuring(const std::string& sessionID, std::int64_t from, std::int64_t to,
                                       const std::vector<FaultKind>& kinds) EXCLUDES(mu_);
  // Changes the totals of an open session.
  void count(const std::string& sessionID, const std::function<void(types::RecordTotals&)>& change) EXCLUDES(mu_);
  // The broadcast ended at at: its open windows close then, the end entry follows, and nothing
  // counts for it any more.
  void close(const std::string& sessionID, std::int64_t at, base::json::Value endDetail) EXCLUDES(mu_);

  // Writes what waits, on the caller's thread; the store's error, when it failed (kept for the
  // next write). It throws nothing: what a write throws is its error, and the next round of the
  // writer tries again.
  base::Error flush() EXCLUDES(writeMu_, mu_);
  // The writer task, until ctx ends (then one last write).
  void run(const base::Context& ctx) EXCLUDES(writeMu_, mu_);
  // What is kept here of the session laid over what the store holds: the totals, the row, the
  // entries not (or not yet) written and an end still to be written. rec holds the whole record,
  // or (page) the page the store read with it: the entries kept here that belong to that page
  // are laid over it, and it is cut again to its limit.
  void overlay(const std::string& sessionID, store::StoredRecord& rec, const store::RecordPage* page) EXCLUDES(mu_);
  // How many entries are kept here of the session (the bound of what stays in memory).
  std::size_t keptEntries(const std::string& sessionID) EXCLUDES(mu_);

 private:
  struct window {
    FaultKind kind;
    std::int64_t at = 0, endAt = 0;  // endAt 0 while open
  };
  struct session {
    types::SessionRecord rec;
    bool live = false;             // open and not yet closed
    std::uint64_t recVersion = 0;  // raised by every change of rec
    std::uint64_t recWritten = 0;  // the version the store holds
    std::int64_t nextSeq = 1;
    // The entries to write, and (live) the open windows' and the roll-ups' entries.
    std::map<std::int64_t, types::RecordEntry> entries;
    std::map<std::int64_t, std::uint64_t> dirty;       // entries to write → their version
    std::vector<types::RecordEntry> appended;          // entries the store numbers
    std::map<FaultKind, std::int64_t> open;            // open fault windows → their entry
    std::vector<window> faults;                        // the open windows and the last closed ones of each kind
    std::map<std::string, std::int64_t> silencesKept;  // cause → its silences kept as entries
    std::map<std::string, std::int64_t> rollups;       // cause → its roll-up entry
  };

  session* liveSession(const std::string& sessionID) REQUIRES(mu_);
  void touch(session& s, const types::RecordEntry& e) REQUIRES(mu_);
  void touchRecord(session& s) REQUIRES(mu_);
  // Whether the entry stays here once it is written.
  static bool keepsAfterWrite(const session& s, std::int64_t seq);
  // A fault window opens (its entry, numbered here, and its place among the windows), or closes.
  types::RecordEntry openWindow(session& s, FaultKind kind, std::int64_t at, const std::string& reason) REQUIRES(mu_);
  types::RecordEntry closeWindow(session& s, FaultKind kind, std::int64_t at) REQUIRES(mu_);
  base::Error write() EXCLUDES(mu_) REQUIRES(writeMu_);
  static Event recordEvent(const std::string& sessionID, const types::RecordEntry& e);
  void publishAll(std::vector<Event> events);

  const std::shared_ptr<store::RecordStore> store_;
  const std::function<void(Event)> publish_;
  base::Signal wake_;

  base::Mutex writeMu_;  // before mu_
  base::Mutex mu_;
  base::TimeSource clock_ GUARDED_BY(mu_);
  base::Duration every_ GUARDED_BY(mu_) = std::chrono::seconds(1);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  std::int64_t silencesKept_ GUARDED_BY(mu_) = 1000;
  std::map<std::string, session> sessions_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;  // the last write failed (its error was published)
  bool retry_ GUARDED_BY(mu_) = false;    // the last write threw: the next round writes again
};

}  // namespace liveloop
