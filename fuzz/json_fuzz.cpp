// The JSON reader and writer, and decoding into records (what every route's body goes through).
//
// Checked on every input:
// - parse agrees with nlohmann's reader where both apply, and with parse_first whenever it
//   succeeds;
// - a parsed value marshals (compact and indented) to valid UTF-8 that parses back to an equal
//   value, and from the second round on marshalling gives the same text;
// - decoding a record: a text that does not parse leaves the record untouched; a top-level value
//   that is neither an object nor null is an error and leaves it untouched; each field follows
//   the reader's rules for missing keys, null and wrong types (check_field); whatever came in,
//   the record encodes to text that decodes back without error into an equal record; decode
//   and decode_first agree when the text is one value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "types/types.h"

namespace {

using base::Result;
using base::json::Value;

// The fields of the start route's body (httpapi's startRoomRequest, whose header pulls in the
// whole HTTP stack), plus one field of every other kind the reader supports.
struct StartBody {
  std::string Output, DeviceID, Voice;
  double MaxHours = 0;
  float Ratio = 0;
  std::int8_t Small = 0;
  std::uint16_t Port = 0;
  std::uint64_t Big = 0;
  bool On = false;
  std::optional<std::int32_t> Limit;
  std::vector<types::RoomProduct> Products;
  std::map<std::string, std::vector<std::string>> Groups;
  std::vector<std::int64_t> Ids;
  std::map<std::string, double> Weights;
  types::Product Focus;
  Value Extra;
  std::string Note;
  std::vector<std::string> Tags;
  types::LoopState State = types::LoopState::Idle;               // an enum: unknown names fail
  types::InteractionKind Kind = types::InteractionKind::Normal;  // an enum with a fallback

  static constexpr const char* json_name = "StartBody";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::nullempty;
    using base::json::omitempty;
    return std::tuple{field("output", &StartBody::Output),
                      field("deviceId", &StartBody::DeviceID),
                      field("voice", &StartBody::Voice),
                      field("maxHours", &StartBody::MaxHours),
                      field("ratio", &StartBody::Ratio),
                      field("small", &StartBody::Small),
                      field("port", &StartBody::Port),
                      field("big", &StartBody::Big),
                      field("on", &StartBody::On, omitempty),
                      field("limit", &StartBody::Limit),
                      field("products", &StartBody::Products),
                      field("groups", &StartBody::Groups),
                      field("ids", &StartBody::Ids, nullempty),
                      field("weights", &StartBody::Weights, omitempty),
                      field("focus", &StartBody::Focus),
                      field("extra", &StartBody::Extra, omitempty),
                      field("note", &StartBody::Note, omitempty),
                      field("TAGS", &StartBody::Tags),
                      field("state", &StartBody::State),
                      field("kind", &StartBody::Kind)};
  }
};

// Records as a caller has them before decoding: every field set to something.
template <class R>
R prefilled();

template <>
types::Product prefilled() {
  return {"p1", "标题", "卖点", "99", "备注", "img.png"};
}

template <>
types::Room prefilled() {
  types::Room r;
  r.ID = "room1";
  r.Name = "直播间";
  r.PlannedAt = 7;
  r.HostIDs = {"r1", "r2"};
  r.CreatedAt = -3;
  return r;
}

template <>
StartBody prefilled() {
  StartBody b;
  b.Output = "pc";
  b.MaxHours = 1.5;
  b.Ratio = 0.25f;
  b.Small = -8;
  b.Port = 8080;
  b.Big = 1ULL << 63;
  b.On = true;
  b.Limit = 3;
  b.Products = {{"p1", 0, true}};
  b.Groups = {{"a", {"x"}}};
  b.Ids = {1, 2};
  b.Weights = {{"w", 0.5}};
  b.Focus = prefilled<types::Product>();
  b.Extra = Value::parse(R"({"k":[1,"2"]})");
  b.Note = "n";
  b.Tags = {"t"};
  b.State = types::LoopState::Running;
  b.Kind = types::InteractionKind::Pause;
  return b;
}

// One field after decoding obj into a record that held `before`: a key the object does not carry
// (in any letter case) leaves the field as it was; null leaves it as it was, or empties a list,
// a map or an optional (and nulls a Value); a text, a bool or an integer of the wrong type is an
// error, of the right type is stored; an enum takes only its names, or its fallback for any other
// text.
template <class R, class F>
void check_field(const Value& obj, const R& before, const R& out, const F& f, const base::Error& err) {
  namespace d = base::json::detail;
  const Value* last = nullptr;
  int n = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equal_fold_ascii(it.key(), f.key)) ++n, last = &it.value();
  }
  const auto& was = before.*(f.member);
  const auto& got = out.*(f.member);
  using M = std::remove_cvref_t<decltype(got)>;
  if (n == 0) {
    CHECK(base::json::to_value(got) == base::json::to_value(was), f.key);
    return;
  }
  if (n > 1) return;  // the last of them wins; not followed here
  if (last->is_null()) {
    if constexpr (std::is_same_v<M, Value>) {
      CHECK(got.is_null(), f.key);
    } else if constexpr (d::is_vector<M>::value || d::is_string_map<M>::value || d::is_optional<M>::value) {
      CHECK(d::is_empty(got), f.key);
    } else {
      CHECK(base::json::to_value(got) == base::json::to_value(was), f.key);
    }
    return;
  }
  if constexpr (std::is_same_v<M, std::string>) {
    CHECK(last->is_string() ? got == last->get_ref<const std::string&>() : bool(err), f.key);
  } else if constexpr (std::is_same_v<M, bool>) {
    CHECK(last->is_boolean() ? got == last->get<bool>() : bool(err), f.key);
  } else if constexpr (d::Integer<M>) {
    if (!last->is_number_integer()) CHECK(err, f.key);
  } else if constexpr (d::NamedEnum<M>) {
    constexpr auto table = d::enum_table<M>();
    if (!last->is_string()) {
      CHECK(err && got == was, f.key);
    } else if (auto named = base::json::from_name<M>(last->get_ref<const std::string&>())) {
      CHECK(got == *named, f.key);
    } else if (table.fallback) {
      CHECK(got == *table.fallback, f.key);
    } else {
      CHECK(err && got == was, f.key);
    }
  }
}

template <class R>
void check_record(std::string_view text, const Result<Value>& parsed) {
  const R before = prefilled<R>();
  const Value before_v = base::json::to_value(before);
  R out = before;
  base::Error err = base::json::decode(text, out);
  const Value out_v = base::json::to_value(out);
  CHECK(base::valid_utf8(err.text()), err.text());
  if (!parsed) {
    CHECK(err, "a text that does not parse decodes without error");
    CHECK(out_v == before_v, "a text that does not parse changed the record");
    return;
  }
  if (!parsed->is_object()) {
    CHECK(out_v == before_v, "a value that is no object changed the record");
    CHECK(parsed->is_null() == !err, "a value that is no object or null must be an error");
  } else {
    std::apply([&](const auto&... f) { (check_field(*parsed, before, out, f, err), ...); },
        R::json_fields());
  }

  // The record as decoded is always valid data: its own text decodes back to it, into an empty
  // record (a prefilled one would keep what omitempty leaves out) and into itself.
  const std::string enc = base::json::encode(out);
  CHECK(base::valid_utf8(enc), enc);
  R fresh{};
  base::Error err2 = base::json::decode(enc, fresh);
  CHECK(!err2, err2.text());
  // Compared as values: a float field's -0 is written "-0", which reads back as the integer 0.
  CHECK(base::json::to_value(fresh) == out_v, enc + "\n" + base::json::encode(fresh));
  R self = out;
  CHECK(!base::json::decode(enc, self));
  CHECK(base::json::to_value(self) == out_v, enc);

  // decode_first reads the same when the whole text is one value.
  R first = before;
  base::Error err3 = base::json::decode_first(text, first);
  CHECK(err3.text() == err.text(), err3.text());
  CHECK(base::json::to_value(first) == out_v, enc);
}

// nlohmann's own reader as a second opinion: whatever it accepts (it refuses invalid UTF-8 and
// lone surrogates, and has no depth bound), ours reads to the same value; and on valid UTF-8
// without \u escapes, what ours accepts it accepts too. Texts holding a NUL byte are left out:
// nlohmann stops reading there.
void check_against_nlohmann(std::string_view text, const Result<Value>& v) {
  if (text.find('\0') != std::string_view::npos) return;
  const Value n = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!n.is_discarded()) {
    if (!v && v.error().text().find("exceeded max depth") != std::string::npos) return;
    CHECK(v && *v == n, v ? base::json::marshal(*v) : v.error().text());
  } else if (v && base::valid_utf8(text) && text.find("\\u") == std::string_view::npos) {
    CHECK(false, "nlohmann refuses what we accept");
  }
}

void check_value(std::string_view text, const Result<Value>& v) {
  check_against_nlohmann(text, v);
  Result<Value> first = base::json::parse_first(text);
  if (!v) {
    CHECK(!v.error().text().empty());
    CHECK(base::valid_utf8(v.error().text()), v.error().text());
    return;
  }
  CHECK(first && *first == *v, "parse_first disagrees with parse");

  const std::string m = base::json::marshal(*v);
  CHECK(base::valid_utf8(m), m);
  Result<Value> again = base::json::parse(m);
  CHECK(again, m);
  CHECK(*again == *v, m);
  const std::string m2 = base::json::marshal(*again);
  Result<Value> again2 = base::json::parse(m2);
  CHECK(again2 && base::json::marshal(*again2) == m2, m2);

  const std::string ind = base::json::marshal_indent(*v, 2);
  Result<Value> from_ind = base::json::parse(ind);
  CHECK(from_ind && *from_ind == *v, ind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Value> v = base::json::parse(text);
  check_value(text, v);
  check_record<types::Product>(text, v);
  check_record<types::Room>(text, v);
  check_record<StartBody>(text, v);
  return 0;
}
