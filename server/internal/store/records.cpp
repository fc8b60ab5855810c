// Products, virtual hosts and cloned voices.
#include <string>
#include <vector>

#include "base/crypto.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace store {
namespace {

// Loads, saves and deletes rows of three tables: products, rules and cloned_voices. Each SQLite
// method runs its body through locked, which hands it the database, and leaves running the SQL to
// the detail helpers. The column lists below are pasted into the SELECTs, and the matching scan
// function reads the row by column index, so a list and its scan function must change together. A
// save fills in the id first, then inserts or updates in one statement, and returns the record
// with its final id.
constexpr const char* kProductCols = "id, title, selling_points, price, notes, image";
// Twelve names, read by scanRule as indexes 0 to 11. A name added in the middle shifts everything
// after it: one placed after template would move enabled from 3 to 4.
constexpr const char* kRuleCols =
    "id, name, template, enabled, voice, tts_preset, tts_style, kind, gender, age, category, "
    "group_name";
constexpr const char* kVoiceCols =
    "id, name, voice_id, target_model, provider, sample_seconds, note, created_at";

base::Error scanProduct(const sqlite::Statement& st, types::Product& p) {
  p.ID = st.text(0);
  p.Title = st.text(1);
  p.SellingPoints = st.text(2);
  p.Price = st.text(3);
  p.Notes = st.text(4);
  p.Image = st.text(5);
  return {};
}

base::Error scanRule(const sqlite::Statement& st, types::ScriptRule& r) {
  r.ID = st.text(0);
  r.Name = st.text(1);
  r.Template = st.text(2);
  // The flag is kept as an integer, and every non-zero value reads as true.
  r.Enabled = st.integer(3) != 0;
  r.Voice = st.text(4);
  r.TTSPreset = st.text(5);
  r.TTSStyle = st.text(6);
  r.Kind = st.text(7);
  r.Gender = st.text(8);
  r.Age = st.text(9);
  r.Category = st.text(10);
  r.Group = st.text(11);
  return {};
}

base::Error scanVoice(const sqlite::Statement& st, types::ClonedVoice& v) {
  v.ID = st.text(0);
  v.Name = st.text(1);
  v.VoiceID = st.text(2);
  v.TargetModel = st.text(3);
  v.Provider = st.text(4);
  // Read as a real so that a fractional length such as 12.5 keeps its fraction.
  v.SampleSeconds = st.real(5);
  v.Note = st.text(6);
  v.CreatedAt = st.text(7);
  return {};
}

}  // namespace

base::Result<std::vector<types::Product>> SQLite::ListProducts() {
  return locked([&](sqlite::Database& db) {
    return detail::queryList<types::Product>(
        db, std::string("SELECT ") + kProductCols + " FROM products ORDER BY id", scanProduct);
  });
}

base::Result<types::Product> SQLite::GetProduct(const std::string& id) {
  return locked([&](sqlite::Database& db) {
    // An id with no row comes back as ErrNotFound, not as an empty product.
    return detail::queryOne<types::Product>(
        db, std::string("SELECT ") + kProductCols + " FROM products WHERE id = ?", scanProduct,
        id);
  });
}

// The record is taken by value because its ID may be filled in here. Callers that passed an empty
// ID learn the new one only from the result.
base::Result<types::Product> SQLite::PutProduct(types::Product p) {
  return locked([&](sqlite::Database& db) -> base::Result<types::Product> {
    // An empty ID becomes a generated one starting with "p-", while a given ID is kept. This has
    // to come before the insert, which uses the ID as its conflict key.
    if (base::Error err = detail::assignID(p.ID, "p")) return err;
    // An existing row has all its other columns replaced, so an empty field clears the stored
    // value: saving again with Image "" removes the image. Callers must pass the whole product,
    // not just the changed fields.
    base::Error err = detail::exec(
        db,
        "INSERT INTO products (id, title, selling_points, price, notes, image) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
        "selling_points = excluded.selling_points, price = excluded.price, "
        "notes = excluded.notes, image = excluded.image",
        p.ID, p.Title, p.SellingPoints, p.Price, p.Notes, p.Image);
    if (err) return err;
    return p;
  });
}

base::Error SQLite::DeleteProduct(const std::string& id) {
  // Deleting an id that has no row gives ErrNotFound.
  return locked([&](sqlite::Database& db) { return detail::deleteByID(db, "products", id); });
}

base::Result<std::vector<types::ScriptRule>> SQLite::ListRules() {
  return locked([&](sqlite::Database& db) {
    return detail::queryList<types::ScriptRule>(
        db, std::string("SELECT ") + kRuleCols + " FROM rules ORDER BY id", scanRule);
  });
}

base::Result<types::ScriptRule> SQLite::PutRule(types::ScriptRule r) {
  return locked([&](sqlite::Database& db) -> base::Result<types::ScriptRule> {
    if (base::Error err = detail::assignID(r.ID, "r")) return err;
    // The arguments are bound by position and must follow the column list of the INSERT. A new
    // column has to go into that list, the placeholders, the update part and the arguments, and
    // also into kRuleCols and scanRule.
    base::Error err = detail::exec(
        db,
        "INSERT INTO rules (id, name, template, enabled, voice, tts_preset, tts_style, kind, "
        "gender, age, category, group_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, template = excluded.template, "
        "enabled = excluded.enabled, voice = excluded.voice, tts_preset = excluded.tts_preset, "
        "tts_style = excluded.tts_style, kind = excluded.kind, gender = excluded.gender, "
        "age = excluded.age, category = excluded.category, group_name = excluded.group_name",
        r.ID, r.Name, r.Template, r.Enabled, r.Voice, r.TTSPreset, r.TTSStyle, r.Kind, r.Gender,
        r.Age, r.Category, r.Group);
    if (err) return err;
    return r;
  });
}

base::Error SQLite::DeleteRule(const std::string& id) {
  return locked([&](sqlite::Database& db) { return detail::deleteByID(db, "rules", id); });
}

base::Result<std::vector<types::ClonedVoice>> SQLite::ListVoices() {
  return locked([&](sqlite::Database& db) {
    // created_at is compared as text, so the order is by time only while the values share one
    // format, such as 2024-05-01T00:00:00Z. The id settles equal times.
    return detail::queryList<types::ClonedVoice>(
        db, std::string("SELECT ") + kVoiceCols + " FROM cloned_voices ORDER BY created_at, id",
        scanVoice);
  });
}

base::Result<types::ClonedVoice> SQLite::GetVoice(const std::string& id) {
  return locked([&](sqlite::Database& db) {
    return detail::queryOne<types::ClonedVoice>(
        db, std::string("SELECT ") + kVoiceCols + " FROM cloned_voices WHERE id = ?", scanVoice,
        id);
  });
}

base::Result<types::ClonedVoice> SQLite::PutVoice(types::ClonedVoice v) {
  return locked([&](sqlite::Database& db) -> base::Result<types::ClonedVoice> {
    if (base::Error err = detail::assignID(v.ID, "v")) return err;
    // created_at is overwritten like the other columns, unlike in PutRoom, so saving a voice with
    // another time moves it in ListVoices.
    base::Error err = detail::exec(
        db,
        "INSERT INTO cloned_voices (id, name, voice_id, target_model, provider, sample_seconds, "
        "note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "name = excluded.name, voice_id = excluded.voice_id, "
        "target_model = excluded.target_model, provider = excluded.provider, "
        "sample_seconds = excluded.sample_seconds, note = excluded.note, "
        "created_at = excluded.created_at",
        v.ID, v.Name, v.VoiceID, v.TargetModel, v.Provider, v.SampleSeconds, v.Note, v.CreatedAt);
    if (err) return err;
    return v;
  });
}

base::Error SQLite::DeleteVoice(const std::string& id) {
  return locked(
      [&](sqlite::Database& db) { return detail::deleteByID(db, "cloned_voices", id); });
}

}  // namespace store
