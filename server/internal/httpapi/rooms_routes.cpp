// The room routes: rooms, their products and focus, their scripts per product, and the
// background jobs in which the language model writes a room's scripts.
#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "guard/guard.h"
#include "httpapi/rooms.h"
#include "script/lengths.h"
#include "script/writer.h"
#include "store/store.h"

namespace httpapi {

namespace {

// An item carries no position of its own: setRoomProducts takes the order of the request's array
// as the order in the room.
struct roomProductItem {
  std::string ProductID;
  bool IsFocus = false;
  static constexpr const char* json_name = "roomProductItem";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productId", &roomProductItem::ProductID), field("isFocus", &roomProductItem::IsFocus)};
  }
};

// The request may hold blank lines; setRoomScript drops them before storing.
struct scriptBody {
  std::vector<types::ScriptLine> Lines;
  static constexpr const char* json_name = "scriptBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("lines", &scriptBody::Lines)};
  }
};

// Both fields may stay empty. No product ids means the whole room; Length is handed on to
// script::RoomRequest as it came.
struct generateBody {
  std::vector<std::string> ProductIDs;
  std::string Length;
  static constexpr const char* json_name = "generateBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productIds", &generateBody::ProductIDs), field("length", &generateBody::Length)};
  }
};

struct roomScripts {
  std::string ProductID;
  std::vector<types::RoomScriptLine> Lines;
  static constexpr const char* json_name = "roomScripts";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productId", &roomScripts::ProductID), field("lines", &roomScripts::Lines)};
  }
};

// The payload of one progress event. Done counts the targets handled so far, this one included,
// whether it succeeded or not; an empty Error marks success.
struct scriptProgress {
  std::string RoomID, ProductID;
  std::int64_t Done = 0, Total = 0;
  std::string Error;
  static constexpr const char* json_name = "scriptProgress";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("roomId", &scriptProgress::RoomID), field("productId", &scriptProgress::ProductID),
                      field("done", &scriptProgress::Done), field("total", &scriptProgress::Total),
                      field("error", &scriptProgress::Error)};
  }
};

// How many products a generation job has taken on, not how many scripts are finished; the reply
// leaves before the results are known.
struct totalReply {
  std::int64_t Total = 0;
  static constexpr const char* json_name = "totalReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("total", &totalReply::Total)};
  }
};

// Returns void like the handlers, so that a handler can report and leave in one statement: return
// storeErr(w, err).
void storeErr(ResponseWriter& w, const base::Error& err) { writeErr(w, 500, userText(err)); }

// Runs fn when the scope ends, however it ends.
template <class F>
struct atExit {
  // Each copy of the guard would run fn once more at its own end, so build it in place and don't
  // pass it around.
  F fn;
  // A destructor is noexcept by default: an exception leaving fn would end the process.
  ~atExit() { fn(); }
};
// Lets F be deduced from the braces, which a lambda needs because its type can't be written out.
template <class F>
atExit(F) -> atExit<F>;

}  // namespace

// The one switch point of user-facing error redaction.
std::string userText(const base::Error& err) { return err ? base::redact_detail(err.text()) : std::string(); }

base::json::Value toJSON(const RoomProductView& v) {
  base::json::Value out = base::json::to_value(v.product);
  out["isFocus"] = v.IsFocus;
  return out;
}

base::json::Value toJSON(const RoomSummary& s) {
  base::json::Value out = base::json::to_value(s.room);
  out["displayStatus"] = s.DisplayStatus;
  out["productCount"] = s.ProductCount;
  out["lineCount"] = s.LineCount;
  out["cover"] = s.Cover;
  out["sessionCount"] = s.SessionCount;
  out["lastSession"] = s.LastSession ? base::json::to_value(*s.LastSession) : base::json::Value(nullptr);
  out["broadcastCount"] = s.BroadcastCount;
  out["resumeCount"] = s.ResumeCount;
  out["lastBroadcast"] = s.LastBroadcast ? toJSON(*s.LastBroadcast) : base::json::Value(nullptr);
  return out;
}

std::string activeRoomID(roomBase& s) { return s.loop ? s.loop->ActiveRoomID() : std::string(); }

std::optional<types::Room> getRoomOr404(roomBase& s, ResponseWriter& w, Request& r) {
  auto got = s.store->GetRoom(r.pathValue("id"));
  if (got) return std::move(got).value();
  // A missing room is the caller's mistake and gets 404; any other store error is reported as a
  // failure of the server. Callers must return at once on nullopt, since the reply has been
  // written.
  if (base::is(got.error(), store::ErrNotFound)) {
    writeErr(w, 404, "直播间不存在");
  } else {
    storeErr(w, got.error());
  }
  return std::nullopt;
}

base::Result<roomIndex> loadRoomIndex(roomBase& s) {
  auto products = s.store->ListProducts();
  if (!products) return products.error();
  auto hosts = s.store->ListRules();
  if (!hosts) return hosts.error();
  roomIndex idx;
  // Keyed by id so that roomProducts can look up each row of a room without another store read.
  for (auto& p : *products) idx.products.emplace(p.ID, p);
  for (const auto& h : *hosts) {
    if (h.Enabled) idx.enabledHosts.insert(h.ID);
  }
  // Moved last, because the loop above still reads the list to collect the enabled ids.
  idx.hosts = std::move(hosts).value();
  return idx;
}

base::Result<std::vector<RoomProductView>> roomProducts(roomBase& s, const std::string& roomID, const roomIndex& idx) {
  auto rows = s.store->ListRoomProducts(roomID);
  if (!rows) return rows.error();
  std::vector<RoomProductView> views;
  for (const auto& row : *rows) {
    auto it = idx.products.find(row.ProductID);
    // A row can outlive its product. Skipping it here keeps such products out of the counts, the
    // room status, the script list and the generation targets, which are all built from these
    // views.
    if (it == idx.products.end()) continue;
    views.push_back(RoomProductView{it->second, row.IsFocus});
  }
  return views;
}

base::Result<bool> inRoom(roomBase& s, const std::string& roomID, const std::string& productID) {
  // Goes through the same views as the page, so a product that has been deleted counts as not in
  // the room even if its row is still stored.
  auto idx = loadRoomIndex(s);
  if (!idx) return idx.error();
  auto views = roomProducts(s, roomID, *idx);
  if (!views) return views.error();
  return std::any_of(views->begin(), views->end(),
                     [&](const RoomProductView& v) { return v.product.ID == productID; });
}

base::Error normalizeRoom(types::Room& room) {
  // Trimmed before the check, so a name of blanks is refused like an empty one.
  room.Name = base::trim_space(room.Name);
  if (room.Name.empty()) return base::Error::make("直播间名称不能为空");
  // The default has to be filled in before the check below, which would refuse an empty mode.
  if (room.LoopMode.empty()) room.LoopMode = "sequence";
  if (room.LoopMode != "sequence" && room.LoopMode != "focus") {
    return base::errorf("未知的循环方式: {}", room.LoopMode);
  }
  return {};
}

base::Result<RoomSummary> summarize(roomBase& s, const types::Room& room, const roomIndex& idx,
                                    std::vector<RoomProductView>* viewsOut) {
  // All store reads come first and any failure ends the summary, so a caller gets complete figures
  // or an error.
  auto views = roomProducts(s, room.ID, idx);
  if (!views) return views.error();
  auto lines = s.store->ListRoomScripts(room.ID);
  if (!lines) return lines.error();
  auto sessions = s.store->ListSessions(room.ID);
  if (!sessions) return sessions.error();
  auto broadcasts = roomBroadcasts(s, room.ID, *sessions, base::unix_millis_now());
  if (!broadcasts) return broadcasts.error();

  std::map<std::string, std::int64_t> perProduct;
  // operator[] starts a new product at 0, so this counts lines per product, including products no
  // longer among the views.
  for (const auto& l : *lines) perProduct[l.ProductID]++;

  RoomSummary sum;
  sum.room = room;
  sum.ProductCount = static_cast<std::int64_t>(views->size());
  sum.SessionCount = static_cast<std::int64_t>(sessions->size());
  // Takes the front as the last session, so it depends on ListSessions giving the newest one
  // first. The status below reads the same element.
  if (!sessions->empty()) sum.LastSession = sessions->front();
  sum.BroadcastCount = static_cast<std::int64_t>(broadcasts->size());
  // A broadcast of three segments adds 2 here: its first start is no resume.
  for (const auto& b : *broadcasts) sum.ResumeCount += b.resumes();
  if (sum.LastSession) {
    if (const Broadcast* last = broadcastOf(*broadcasts, sum.LastSession->ID)) sum.LastBroadcast = *last;
  }
  // Starts false for a room without products; otherwise the empty loop would leave it true and the
  // room could show as ready.
  bool allScripted = !views->empty();
  for (std::size_t i = 0; i < views->size(); ++i) {
    const auto& v = (*views)[i];
    auto it = perProduct.find(v.product.ID);
    const std::int64_t n = it == perProduct.end() ? 0 : it->second;
    // Counts lines of products in the views alone. With A holding 2 lines, B none and 3 lines left
    // from a removed C, LineCount is 2, and B's zero makes the room a draft.
    sum.LineCount += n;
    if (n == 0) allScripted = false;
    // Views are in position order, so the cover is the first product's image, even when that is
    // empty.
    if (i == 0) sum.Cover = v.product.Image;
  }
  // One enabled host is enough; ids of disabled or deleted hosts are not in the set and don't
  // count.
  const bool hasHost = std::any_of(room.HostIDs.begin(), room.HostIDs.end(),
                                   [&](const std::string& id) { return idx.enabledHosts.count(id) > 0; });
  // The order of these tests matters. Live wins even if scripts or hosts were taken away during
  // the broadcast. Draft comes before the past sessions, so a room that was on air but has since
  // lost a script shows as draft, not ended.
  if (room.ID == activeRoomID(s)) {
    sum.DisplayStatus = "live";
  } else if (!(allScripted && hasHost)) {
    sum.DisplayStatus = "draft";
  } else if (sessions->empty()) {
    sum.DisplayStatus = "ready";
  } else if (sessions->front().Status == "ended") {
    sum.DisplayStatus = "ended";
  } else {
    // Takes in every stored status other than "ended", including one still marked live in a room
    // the loop isn't running.
    sum.DisplayStatus = "failed";
  }
  // Moved out at the very end, as the counts above read the views; afterwards they must not be
  // used here.
  if (viewsOut) *viewsOut = std::move(views).value();
  return sum;
}

void RoomRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/rooms", &RoomRoutes::listRooms);
  addRoute(m, this, "POST", "/api/rooms", &RoomRoutes::createRoom);
  addRoute(m, this, "GET", "/api/rooms/{id}", &RoomRoutes::getRoom);
  addRoute(m, this, "PUT", "/api/rooms/{id}", &RoomRoutes::updateRoom);
  addRoute(m, this, "DELETE", "/api/rooms/{id}", &RoomRoutes::deleteRoom);
  addRoute(m, this, "PUT", "/api/rooms/{id}/products", &RoomRoutes::setRoomProducts);
  addRoute(m, this, "GET", "/api/rooms/{id}/scripts", &RoomRoutes::getRoomScripts);
  addRoute(m, this, "PUT", "/api/rooms/{id}/scripts/{productId}", &RoomRoutes::setRoomScript);
  // Has the same shape as the path above with "generate" in the place of a product id; the method,
  // POST against PUT, tells them apart.
  addRoute(m, this, "POST", "/api/rooms/{id}/scripts/generate", &RoomRoutes::generateRoomScripts);
}

void RoomRoutes::listRooms(ResponseWriter& w, Request&) {
  auto rooms = store->ListRooms();
  if (!rooms) return storeErr(w, rooms.error());
  // Loaded once and shared by all summaries, which spares a read of all products and hosts per
  // room.
  auto idx = loadRoomIndex(*this);
  if (!idx) return storeErr(w, idx.error());
  base::json::Value out = base::json::Value::array();
  for (const auto& room : *rooms) {
    auto sum = summarize(*this, room, *idx);
    // One room that can't be summarized fails the whole list; nothing has been written to the
    // reply yet.
    if (!sum) return storeErr(w, sum.error());
    out.push_back(toJSON(*sum));
  }
  writeJSON(w, out);
}

void RoomRoutes::createRoom(ResponseWriter& w, Request& r) {
  types::Room room;
  if (!decode(w, r, room)) return;
  // Whatever id and times the body names are discarded, so a create can't write over an existing
  // room.
  room.ID.clear();
  room.CreatedAt = 0;
  room.UpdatedAt = 0;
  if (auto err = normalizeRoom(room)) return writeErr(w, 400, err);
  auto saved = store->PutRoom(room);
  if (!saved) return storeErr(w, saved.error());
  writeStatusJSON(w, 201, *saved);
}

void RoomRoutes::getRoom(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  auto idx = loadRoomIndex(*this);
  if (!idx) return storeErr(w, idx.error());
  std::vector<RoomProductView> views;
  // The summary hands back the views it counted, so the product list in the reply agrees with
  // productCount.
  auto sum = summarize(*this, *room, *idx, &views);
  if (!sum) return storeErr(w, sum.error());
  base::json::Value out = toJSON(*sum);
  base::json::Value products = base::json::Value::array();
  for (const auto& v : views) products.push_back(toJSON(v));
  out["products"] = std::move(products);
  writeJSON(w, out);
}

void RoomRoutes::updateRoom(ResponseWriter& w, Request& r) {
  auto stored = getRoomOr404(*this, w, r);
  if (!stored) return;
  types::Room room;
  if (!decode(w, r, room)) return;
  // The id comes from the path and the creation time from the store, whatever the body says. The
  // rest is taken from the body: a field it omits is not filled in from the stored room.
  room.ID = stored->ID;
  room.CreatedAt = stored->CreatedAt;
  room.UpdatedAt = 0;
  if (auto err = normalizeRoom(room)) return writeErr(w, 400, err);
  auto saved = store->PutRoom(room);
  if (!saved) return storeErr(w, saved.error());
  writeJSON(w, *saved);
}

void RoomRoutes::deleteRoom(ResponseWriter& w, Request& r) {
  const std::string id = r.pathValue("id");
  // activeRoomID gives "" when nothing is live, so without the first test an empty id would be
  // reported as on air.
  if (!id.empty() && id == activeRoomID(*this)) return writeErr(w, 409, "直播间正在直播,请先关闭直播");
  base::Error err;
  bool busy = false;
  {
    // Held through the deletion, so that no job can claim the room meanwhile.
    base::MutexLock lk(genMu);
    // generateRoomScripts claims a room under this same lock. A job that claimed first makes the
    // deletion give way; one that comes later finds the room gone when it reads it again.
    busy = generating.count(id) > 0;
    if (!busy) err = store->DeleteRoom(id);
  }
  // The replies are written after the lock is released, so a slow client can't hold up other jobs
  // and deletions; busy and err carry the outcome out of the block.
  if (busy) return writeErr(w, 409, "直播间话术正在生成,请稍后再删除");
  if (err) {
    if (base::is(err, store::ErrNotFound)) return writeErr(w, 404, "直播间不存在");
    return storeErr(w, err);
  }
  w.writeHeader(204);
}

void RoomRoutes::setRoomProducts(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  std::vector<roomProductItem> items;
  if (!decode(w, r, items)) return;
  auto products = store->ListProducts();
  if (!products) return storeErr(w, products.error());
  std::set<std::string> exists;
  // Checked against all stored products, not the room's present ones, since this request replaces
  // the room's list.
  for (const auto& p : *products) exists.insert(p.ID);
  std::set<std::string> seen;
  std::vector<types::RoomProduct> list;
  int focus = 0;
  for (const auto& it : items) {
    if (!exists.count(it.ProductID)) return writeErr(w, 400, "商品不存在: " + it.ProductID);
    // insert reports false in second when the id was already there, which catches a repeated
    // product.
    if (!seen.insert(it.ProductID).second) return writeErr(w, 400, "商品重复: " + it.ProductID);
    // The size before the insertion is the position, so the items get 0, 1, 2 in request order.
    list.push_back(types::RoomProduct{it.ProductID, static_cast<std::int64_t>(list.size()), it.IsFocus});
    if (it.IsFocus) ++focus;
  }
  // No focus at all is allowed. Every check comes before the write, so a refused request leaves
  // the stored list as it was.
  if (focus > 1) return writeErr(w, 400, "只能设置一个主推商品");
  if (auto err = store->SetRoomProducts(room->ID, list)) return storeErr(w, err);
  auto stored = store->ListRoomProducts(room->ID);
  if (!stored) return storeErr(w, stored.error());
  writeJSON(w, *stored);
}

void RoomRoutes::getRoomScripts(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  auto idx = loadRoomIndex(*this);
  if (!idx) return storeErr(w, idx.error());
  auto views = roomProducts(*this, room->ID, *idx);
  if (!views) return storeErr(w, views.error());
  auto lines = store->ListRoomScripts(room->ID);
  if (!lines) return storeErr(w, lines.error());
  std::map<std::string, std::vector<types::RoomScriptLine>> byProduct;
  for (auto& l : *lines) byProduct[l.ProductID].push_back(l);
  std::vector<roomScripts> out;
  for (const auto& v : *views) {
    // operator[] yields an empty list for a product without lines, so each product of the room
    // appears in the reply. Lines of products outside the views are left out.
    roomScripts rs{v.product.ID, byProduct[v.product.ID]};
    // Stable, so lines sharing a position keep the order the store gave them.
    std::stable_sort(rs.Lines.begin(), rs.Lines.end(),
                     [](const auto& a, const auto& b) { return a.Position < b.Position; });
    out.push_back(std::move(rs));
  }
  writeJSON(w, out);
}

void RoomRoutes::setRoomScript(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  const std::string productID = r.pathValue("productId");
  auto in = inRoom(*this, room->ID, productID);
  if (!in) return storeErr(w, in.error());
  if (!*in) return writeErr(w, 400, "该商品不在这个直播间里");
  scriptBody body;
  if (!decode(w, r, body)) return;
  std::vector<types::RoomScriptLine> kept;
  for (const auto& l : body.Lines) {
    std::string text = base::trim_space(l.Text);
    // If every line is blank, an empty script is stored rather than an error returned.
    if (text.empty()) continue;
    types::RoomScriptLine line;
    line.Type = base::trim_space(l.Type);
    line.Text = std::move(text);
    // No position is set on the line; its place in this list is the order handed to the store.
    kept.push_back(std::move(line));
  }
  auto stored = store->SetRoomScript(room->ID, productID, kept);
  if (!stored) return storeErr(w, stored.error());
  writeJSON(w, *stored);
}

namespace {

// Writes and stores one product's script; the product's failure, if any.
base::Error generateProductScript(RoomRoutes& s, const base::Context& job, const types::Room& room,
                                  const std::string& length, const types::Product& product) {
  // The limit is per product and hangs off the job's context: with the default 240 s, three
  // products may take up to 720 s, while cancelling the job also ends the call in progress.
  auto [ctx, cancel] = base::with_timeout(job, s.roomTiming.perProductGenTimeout);
  // Cancels the product's context on every way out, early returns and exceptions included.
  atExit release{[c = cancel] { c(); }};
  if (!s.script) return base::Error::make("话术服务不可用");
  const script::Request req = script::RoomRequest(room, length, product);
  auto got = s.script->GenerateRound(ctx, req);
  if (!got) return got.error();
  std::vector<types::ScriptLine> lines = std::move(got->Lines);
  const guard::LinesResult screened = guard::Lines(lines);
  if (screened.HitCount > 0) {
    base::logf("[rooms] {}/{}: 违禁词过滤命中 {} 句", room.ID, product.ID, screened.HitCount);
  }
  // An error instead of an empty write: the script stored before stays untouched.
  if (screened.Lines.empty()) return base::Error::make("模型没有返回可用的话术");
  std::vector<types::RoomScriptLine> rows;
  for (const auto& l : screened.Lines) {
    types::RoomScriptLine row;
    row.Type = l.Type;
    row.Text = l.Text;
    rows.push_back(std::move(row));
  }
  // Stores the screened lines, not the writer's own.
  auto stored = s.store->SetRoomScript(room.ID, product.ID, rows);
  return stored ? base::Error() : stored.error();
}

// The job: every target in order, one "script.progress" event after each.
void generateRoomScriptsJob(RoomRoutes& s, const base::Context& ctx, const types::Room& room,
                            const std::vector<types::Product>& targets, const std::string& length) {
  const auto total = static_cast<std::int64_t>(targets.size());
  for (std::int64_t i = 0; i < total; ++i) {
    if (ctx.done()) return;  // the server is going away
    const auto& product = targets[static_cast<std::size_t>(i)];
    // The number is i + 1 even if the product fails, so with 3 targets the events say 1, 2, 3 and
    // the last one always has done equal to total.
    scriptProgress progress{room.ID, product.ID, i + 1, total, ""};
    base::Error err;
    try {
      err = generateProductScript(s, ctx, room, length, product);
    } catch (...) {
      // An exception becomes this product's failure, so the remaining products still get their
      // turn.
      err = base::Error::make("内部错误: " + base::exception_text(std::current_exception()));
    }
    // This is the job's context, not the product's. A product that ran out of its own time leaves
    // it open, so the timeout is reported below as that product's error.
    if (ctx.done()) return;  // cancelled by the server's end, not the product's failure
    if (err) {
      base::logf("[rooms] generate {}/{}: {}", room.ID, product.ID, err);
      progress.Error = userText(err);
    }
    // Without a loop there is nowhere to publish; the scripts are stored all the same.
    if (s.loop) s.loop->Publish(liveloop::EventType::ScriptProgress, base::json::to_value(progress));
  }
}

}  // namespace

void RoomRoutes::generateRoomScripts(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  generateBody body;
  if (!decodeOptional(w, r, body)) return;
  auto idx = loadRoomIndex(*this);
  if (!idx) return storeErr(w, idx.error());
  auto views = roomProducts(*this, room->ID, *idx);
  if (!views) return storeErr(w, views.error());
  if (views->empty()) return writeErr(w, 400, "直播间还没有商品");

  std::vector<types::Product> targets;
  if (!body.ProductIDs.empty()) {
    for (const auto& id : body.ProductIDs) {
      // Looked up in the room's views, so a product that exists but belongs to another room is
      // refused. Targets follow the order of the request, and a repeated id is generated and
      // counted each time.
      auto it = std::find_if(views->begin(), views->end(), [&](const auto& v) { return v.product.ID == id; });
      if (it == views->end()) return writeErr(w, 400, "商品不在这个直播间里: " + id);
      targets.push_back(it->product);
    }
  } else {
    for (const auto& v : *views) targets.push_back(v.product);
  }

  const std::string roomID = room->ID;
  {
    base::MutexLock lk(genMu);
    // The claim: a second request for the same room gets 409 until the first job releases it. The
    // block ends the lock here because release takes genMu itself.
    if (!generating.insert(roomID).second) return writeErr(w, 409, "这个直播间正在生成话术");
  }
  // Holds the id by value, as a copy of it lives on in the job after this handler has returned.
  // From here on, each way out must release the claim, or the room could neither generate again
  // nor be deleted.
  auto release = [this, roomID] {
    base::MutexLock lk(genMu);
    generating.erase(roomID);
  };
  // The room read at the top may have been deleted before the claim was made. Now that the claim
  // blocks deleteRoom, reading it again settles whether it still exists, and gives the job its
  // latest fields.
  auto fresh = store->GetRoom(roomID);
  if (!fresh) {
    release();
    if (base::is(fresh.error(), store::ErrNotFound)) return writeErr(w, 404, "直播间不存在");
    return storeErr(w, fresh.error());
  }
  // Taken before targets is moved into the task below.
  const auto total = static_cast<std::int64_t>(targets.size());
  const bool started = roomJobs.go(
      "script generation", [this, room = std::move(fresh).value(), targets = std::move(targets),
                            length = body.Length, release](const base::Context& ctx) {
        // Declared before the work starts, so the claim is given up on a normal end, on
        // cancellation and on an exception.
        atExit done{release};
        generateRoomScriptsJob(*this, ctx, room, targets, length);
      });
  // A refused task never runs, so its guard never exists and the claim has to be dropped here.
  if (!started) {
    release();
    return writeErr(w, 503, "服务正在关闭");
  }
  writeStatusJSON(w, 202, totalReply{total});
}

}  // namespace httpapi
