// Rooms, their product lists, script lines and script rounds.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace store {
namespace {

// Stores rooms together with the product lists, scripts and script rounds that hang on a room id.
// Methods run inside locked, and those that change several rows or tables also use
// sqlite::inTransaction, so that their steps form one unit. Product lists and scripts are replaced
// as a whole, with positions taken from the order of the input, whereas rounds are appended under
// rising numbers. Setting a product's script also deletes its rounds, so the two kinds of text are
// tied together.
constexpr const char* kRoomCols =
    "id, name, category, douyin_account, planned_at, theme, loop_mode, host_ids, created_at, "
    "updated_at";

base::Error scanRoom(const sqlite::Statement& st, types::Room& r) {
  r.ID = st.text(0);
  r.Name = st.text(1);
  r.Category = st.text(2);
  r.DouyinAccount = st.text(3);
  r.PlannedAt = st.integer(4);
  r.Theme = st.text(5);
  r.LoopMode = st.text(6);
  r.CreatedAt = st.integer(8);
  r.UpdatedAt = st.integer(9);
  // Index 7, host_ids, is left to the end so that r.ID is already set when the error text needs
  // it. The list is emptied first, so decoding starts without entries from an earlier use of r.
  r.HostIDs.clear();
  if (base::Error err = base::json::decode(st.text(7), r.HostIDs)) {
    return base::errorf("room {} host_ids: {}", r.ID, err);
  }
  return {};
}

// Takes the open database instead of locking, so PutRoom can call it from within its own locked
// body. GetRoom would enter locked a second time.
base::Result<types::Room> getRoom(sqlite::Database& db, const std::string& id) {
  return detail::queryOne<types::Room>(
      db, std::string("SELECT ") + kRoomCols + " FROM rooms WHERE id = ?", scanRoom, id);
}

}  // namespace

base::Result<std::vector<types::Room>> SQLite::ListRooms() {
  return locked([&](sqlite::Database& db) {
    // The most recently saved room comes first, and the id gives rooms with equal times a fixed
    // order.
    return detail::queryList<types::Room>(
        db, std::string("SELECT ") + kRoomCols + " FROM rooms ORDER BY updated_at DESC, id ASC",
        scanRoom);
  });
}

base::Result<types::Room> SQLite::GetRoom(const std::string& id) {
  return locked([&](sqlite::Database& db) { return getRoom(db, id); });
}

base::Result<types::Room> SQLite::PutRoom(types::Room r) {
  return locked([&](sqlite::Database& db) -> base::Result<types::Room> {
    // The clock is read once, so a new room without a creation time gets the same value for
    // CreatedAt and UpdatedAt.
    const std::int64_t now = base::unix_millis_now();
    if (base::Error err = detail::assignID(r.ID, "room")) return err;
    // The lookup needs the final id, so it follows assignID. It also separates the three cases
    // below: a known room, a new one and a failed read.
    base::Result<types::Room> stored = getRoom(db, r.ID);
    if (stored) {
      // The stored creation time wins over the one passed in. The update leaves created_at alone,
      // so without this line the returned room could differ from its row.
      r.CreatedAt = stored->CreatedAt;
    } else if (base::is(stored.error(), ErrNotFound)) {
      // A new room may bring its own creation time, and only zero is replaced by the current time.
      if (r.CreatedAt == 0) r.CreatedAt = now;
    } else {
      return stored.error();
    }
    // Whatever UpdatedAt the caller passed is ignored, so each save moves the room to the front of
    // ListRooms.
    r.UpdatedAt = now;
    const std::string hosts = base::json::encode(r.HostIDs);
    // created_at is in the insert but left out of the update part on purpose: it is written once,
    // when the room is new.
    base::Error err = detail::exec(
        db,
        "INSERT INTO rooms (id, name, category, douyin_account, planned_at, theme, loop_mode, "
        "host_ids, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, category = excluded.category, "
        "douyin_account = excluded.douyin_account, planned_at = excluded.planned_at, "
        "theme = excluded.theme, loop_mode = excluded.loop_mode, host_ids = excluded.host_ids, "
        "updated_at = excluded.updated_at",
        r.ID, r.Name, r.Category, r.DouyinAccount, r.PlannedAt, r.Theme, r.LoopMode, hosts,
        r.CreatedAt, r.UpdatedAt);
    if (err) return err;
    return r;
  });
}

base::Error SQLite::DeleteRoom(const std::string& id) {
  return locked([&](sqlite::Database& db) {
    return sqlite::inTransaction(db, [&]() -> base::Error {
      // Goes first so that an unknown id returns ErrNotFound before the other deletes run.
      if (base::Error err = detail::deleteByID(db, "rooms", id)) return err;
      // The sessions' records go with the sessions.
      for (const char* table : {"session_events", "session_records"}) {
        // These rows are found through live_sessions, so they must be deleted while the room's
        // sessions still exist; afterwards the subquery would match nothing. A table name can't be
        // a bound parameter, so it is joined in from the fixed list, while the id stays bound.
        std::string sql = std::string("DELETE FROM ") + table +
                          " WHERE session_id IN (SELECT id FROM live_sessions WHERE room_id = ?)";
        if (base::Error err = detail::exec(db, sql, id)) return err;
      }
      for (const char* table : {"room_products", "room_scripts", "room_script_rounds",
                                "live_sessions"}) {
        std::string sql = std::string("DELETE FROM ") + table + " WHERE room_id = ?";
        if (base::Error err = detail::exec(db, sql, id)) return err;
      }
      return {};
    });
  });
}

base::Result<std::vector<types::RoomProduct>> SQLite::ListRoomProducts(const std::string& roomID) {
  return locked([&](sqlite::Database& db) {
    return detail::queryList<types::RoomProduct>(
        db,
        "SELECT product_id, position, is_focus FROM room_products WHERE room_id = ? "
        "ORDER BY position",
        [](const sqlite::Statement& st, types::RoomProduct& rp) {
          rp.ProductID = st.text(0);
          rp.Position = st.integer(1);
          rp.IsFocus = st.integer(2) != 0;
          // Spelled out because the lambda has no declared return type, and an empty pair of
          // braces would give the compiler nothing to deduce it from.
          return base::Error();
        },
        roomID);
  });
}

base::Error SQLite::SetRoomProducts(const std::string& roomID,
                                    const std::vector<types::RoomProduct>& items) {
  return locked([&](sqlite::Database& db) {
    return sqlite::inTransaction(db, [&]() -> base::Error {
      // The old list is cleared before the new one is written, so an empty items leaves the room
      // without products.
      if (base::Error err = detail::exec(db, "DELETE FROM room_products WHERE room_id = ?", roomID)) {
        return err;
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The position is the index in items, and the Position field of the input is ignored:
        // entries carrying 5 and 9 are stored as 0 and 1.
        base::Error err = detail::exec(
            db,
            "INSERT INTO room_products (room_id, product_id, position, is_focus) "
            "VALUES (?, ?, ?, ?)",
            roomID, items[i].ProductID, static_cast<std::int64_t>(i), items[i].IsFocus);
        if (err) return err;
      }
      return {};
    });
  });
}

base::Result<std::vector<types::RoomScriptLine>> SQLite::ListRoomScripts(const std::string& roomID) {
  return locked([&](sqlite::Database& db) {
    // Lines are grouped by product id, and positions count from 0 within each product.
    return detail::queryList<types::RoomScriptLine>(
        db,
        "SELECT id, product_id, position, type, text FROM room_scripts WHERE room_id = ? "
        "ORDER BY product_id, position",
        [](const sqlite::Statement& st, types::RoomScriptLine& l) {
          l.ID = st.text(0);
          l.ProductID = st.text(1);
          l.Position = st.integer(2);
          l.Type = st.text(3);
          l.Text = st.text(4);
          return base::Error();
        },
        roomID);
  });
}

base::Result<std::vector<types::RoomScriptLine>> SQLite::SetRoomScript(
    const std::string& roomID, const std::string& productID,
    const std::vector<types::RoomScriptLine>& lines) {
  return locked([&](sqlite::Database& db) -> base::Result<std::vector<types::RoomScriptLine>> {
    // Collects the lines as stored, with their new ids. It lives outside the transaction body so
    // it can be returned afterwards, and is dropped if the transaction fails.
    std::vector<types::RoomScriptLine> stored;
    base::Error err = sqlite::inTransaction(db, [&]() -> base::Error {
      // The product's rounds go along with its old script, so the next AppendRoomScriptRound for
      // it starts again at 1. Other products of the room are untouched.
      for (const char* table : {"room_scripts", "room_script_rounds"}) {
        std::string sql =
            std::string("DELETE FROM ") + table + " WHERE room_id = ? AND product_id = ?";
        if (base::Error e = detail::exec(db, sql, roomID, productID)) return e;
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Starts from a blank line and copies only Type and Text. Each save therefore gives every
        // line a new id, and callers must take the ids from the result instead of keeping older
        // ones.
        types::RoomScriptLine l;
        if (base::Error e = detail::assignID(l.ID, "line")) return e;
        l.ProductID = productID;
        l.Position = static_cast<std::int64_t>(i);
        l.Type = lines[i].Type;
        l.Text = lines[i].Text;
        base::Error e = detail::exec(
            db,
            "INSERT INTO room_scripts (id, room_id, product_id, position, type, text) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            l.ID, roomID, l.ProductID, l.Position, l.Type, l.Text);
        if (e) return e;
        stored.push_back(std::move(l));
      }
      return {};
    });
    if (err) return err;
    return stored;
  });
}

base::Result<std::int64_t> SQLite::AppendRoomScriptRound(const std::string& roomID,
                                                         const std::string& productID,
                                                         const std::vector<types::ScriptLine>& lines,
                                                         std::int64_t keep) {
  return locked([&](sqlite::Database& db) -> base::Result<std::int64_t> {
    std::int64_t round = 0;
    base::Error err = sqlite::inTransaction(db, [&]() -> base::Error {
      // MAX always yields one row, and COALESCE turns its null into 0 when there are no rounds, so
      // a first round is not mistaken for ErrNotFound. Reading it in the same transaction as the
      // inserts ties the number to the rows written under it.
      base::Result<std::int64_t> last = detail::queryOne<std::int64_t>(
          db,
          "SELECT COALESCE(MAX(round), 0) FROM room_script_rounds "
          "WHERE room_id = ? AND product_id = ?",
          [](const sqlite::Statement& st, std::int64_t& v) {
            v = st.integer(0);
            return base::Error();
          },
          roomID, productID);
      if (!last) return last.error();
      // With a highest stored round of 6 this gives 7. If lines is empty, 7 is still returned but
      // nothing is stored, so the next call with lines gets 7 again.
      round = *last + 1;
      // An empty round is not a round: storing nothing must not push out a kept one.
      if (lines.empty()) return {};
      for (std::size_t i = 0; i < lines.size(); ++i) {
        base::Error e = detail::exec(
            db,
            "INSERT INTO room_script_rounds (room_id, product_id, round, position, type, text) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            roomID, productID, round, static_cast<std::int64_t>(i), lines[i].Type,
            lines[i].Text);
        if (e) return e;
      }
      // With keep 3 and round 7, rounds up to 4 are deleted and 5, 6 and 7 remain. The newest
      // round always survives, so numbering goes on from it. A keep of zero or less deletes
      // nothing.
      if (keep > 0) {
        return detail::exec(db,
                            "DELETE FROM room_script_rounds "
                            "WHERE room_id = ? AND product_id = ? AND round <= ?",
                            roomID, productID, round - keep);
      }
      return {};
    });
    if (err) return err;
    return round;
  });
}

// Steps through the rows itself because several rows fold into one ScriptRound, and the rounds are
// then grouped by product id.
base::Result<std::map<std::string, std::vector<ScriptRound>>> SQLite::ListRoomScriptRounds(
    const std::string& roomID) {
  using Rounds = std::map<std::string, std::vector<ScriptRound>>;
  return locked([&](sqlite::Database& db) -> base::Result<Rounds> {
    // The sort order matters for more than display: the loop below opens a new round whenever the
    // number changes, so rows of one round must be adjacent.
    base::Result<sqlite::Statement> st = db.prepare(
        "SELECT product_id, round, type, text FROM room_script_rounds WHERE room_id = ? "
        "ORDER BY product_id, round, position");
    if (!st) return st.error();
    if (base::Error err = st->bindAll(roomID)) return err;
    Rounds out;
    for (;;) {
      base::Result<bool> row = st->step();
      if (!row) return row.error();
      // No more rows. For a room without rounds this returns an empty map.
      if (!*row) return out;
      // Indexing creates the product's list on its first row, so products without rounds have no
      // key in the map.
      std::vector<ScriptRound>& rounds = out[st->text(0)];
      const std::int64_t n = st->integer(1);
      // Rows with rounds 1, 1, 2 open a round at the first and third row, giving one round of two
      // lines and one of a single line. The empty check comes first because back() needs an
      // element.
      if (rounds.empty() || rounds.back().Round != n) rounds.push_back(ScriptRound{n, {}});
      rounds.back().Lines.push_back(types::ScriptLine{st->text(2), st->text(3)});
    }
  });
}

}  // namespace store
