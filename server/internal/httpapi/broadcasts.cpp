// Broadcasts: a start and the automatic resumes that continued it, each resume a session of its
// own linked through its record to the one the server's death ended. The pages speak of the
// broadcast; the sessions stay as they are.
#include <algorithm>
#include <map>
#include <utility>

#include "httpapi/rooms.h"
#include "store/store.h"

namespace httpapi {

namespace {

// When a segment ended: its record's end (a crash's, when it was last seen alive) when it has
// one, else its session's end; never before its start. 0: not ended (live, or no end known).
std::int64_t segmentEnd(const types::LiveSession& s, const store::SessionLink* link) {
  if (s.Status == "live") return 0;
  const std::int64_t end = link && link->EndAt > 0 ? link->EndAt : s.EndedAt;
  return end > 0 ? std::max(end, s.StartedAt) : 0;
}

// a starts before b (by time, then id): a link only ever names an earlier session, so the links
// can never close a circle.
bool earlier(const types::LiveSession& a, const types::LiveSession& b) {
  return a.StartedAt != b.StartedAt ? a.StartedAt < b.StartedAt : a.ID < b.ID;
}

}  // namespace

std::vector<Broadcast> groupBroadcasts(const std::vector<types::LiveSession>& sessions,
                                       const std::vector<store::SessionLink>& links, std::int64_t nowMs) {
  std::map<std::string, std::size_t> byID;
  for (std::size_t i = 0; i < sessions.size(); ++i) byID.emplace(sessions[i].ID, i);
  std::map<std::string, const store::SessionLink*> linkOf;
  for (const auto& l : links) linkOf.emplace(l.SessionID, &l);
  auto linkFor = [&](const types::LiveSession& s) -> const store::SessionLink* {
    auto it = linkOf.find(s.ID);
    return it == linkOf.end() ? nullptr : it->second;
  };
  // The session each one continues, when that one is among them, of the same room and earlier.
  std::vector<std::size_t> parent(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    parent[i] = i;
    const store::SessionLink* l = linkFor(sessions[i]);
    if (!l || l->PreviousSessionID.empty()) continue;
    auto it = byID.find(l->PreviousSessionID);
    if (it == byID.end()) continue;
    const types::LiveSession& prev = sessions[it->second];
    if (prev.RoomID == sessions[i].RoomID && earlier(prev, sessions[i])) parent[i] = it->second;
  }
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i];
    return i;
  };
  std::map<std::size_t, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < sessions.size(); ++i) members[root(i)].push_back(i);

  std::vector<Broadcast> out;
  for (auto& [first, segs] : members) {
    std::sort(segs.begin(), segs.end(),
              [&](std::size_t a, std::size_t b) { return earlier(sessions[a], sessions[b]); });
    const types::LiveSession& head = sessions[segs.front()];
    const types::LiveSession& last = sessions[segs.back()];
    Broadcast b;
    b.ID = head.ID;
    b.RoomID = head.RoomID;
    b.StartedAt = head.StartedAt;
    b.Status = last.Status;
    b.FailReason = last.FailReason;
    std::int64_t prevEnd = 0;
    for (std::size_t k = 0; k < segs.size(); ++k) {
      const types::LiveSession& s = sessions[segs[k]];
      b.SessionIDs.push_back(s.ID);
      b.Sentences += s.Sentences;
      if (k > 0 && prevEnd > 0 && s.StartedAt > prevEnd) b.GapMs += s.StartedAt - prevEnd;
      prevEnd = segmentEnd(s, linkFor(s));
      b.EndedAt = std::max(b.EndedAt, prevEnd);
    }
    if (b.Status == "live") {
      b.EndedAt = 0;
      b.DurationMs = std::max<std::int64_t>(0, nowMs - b.StartedAt);
    } else {
      b.DurationMs = b.EndedAt > 0 ? b.EndedAt - b.StartedAt : 0;
    }
    out.push_back(std::move(b));
  }
  // Newest first start first, as the sessions are listed.
  std::sort(out.begin(), out.end(), [](const Broadcast& a, const Broadcast& b) {
    return a.StartedAt != b.StartedAt ? a.StartedAt > b.StartedAt : a.ID > b.ID;
  });
  return out;
}

const Broadcast* broadcastOf(const std::vector<Broadcast>& list, const std::string& sessionID) {
  for (const auto& b : list) {
    if (std::find(b.SessionIDs.begin(), b.SessionIDs.end(), sessionID) != b.SessionIDs.end()) return &b;
  }
  return nullptr;
}

base::Result<std::vector<Broadcast>> roomBroadcasts(roomBase& s, const std::string& roomID,
                                                    const std::vector<types::LiveSession>& sessions,
                                                    std::int64_t nowMs) {
  auto links = s.store->ListSessionLinks(roomID);
  if (!links) return links.error();
  return groupBroadcasts(sessions, *links, nowMs);
}

base::json::Value toJSON(const Broadcast& b) {
  base::json::Value out = base::json::Value::object();
  out["id"] = b.ID;
  out["roomId"] = b.RoomID;
  out["startedAt"] = b.StartedAt;
  out["endedAt"] = b.EndedAt;
  out["status"] = b.Status;
  out["failReason"] = b.FailReason;
  out["segments"] = b.segments();
  out["resumes"] = b.resumes();
  out["sessionIds"] = base::json::to_value(b.SessionIDs);
  out["sentences"] = b.Sentences;
  out["durationMs"] = b.DurationMs;
  out["gapMs"] = b.GapMs;
  return out;
}

}  // namespace httpapi
