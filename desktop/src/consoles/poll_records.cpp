#include "consoles/poll_records.h"

#include <algorithm>
#include <set>

namespace quillon {

namespace {

using base::json::Value;

// The keys of the records.
const std::set<std::string, std::less<>> kBuyinKeys = {"injected", "url", "login", "items", "log"};
const std::set<std::string, std::less<>> kItemKeys = {"url", "body", "req"};
const std::set<std::string, std::less<>> kAnchorKeys = {"url", "panelFound", "items"};

// Follows nlohmann's SAX events over a record's text and fails at a key of a record given twice.
// The JSON reader of base::json keeps the last of repeated keys, as Go does, so the repetition is
// seen here. Records: the top-level object and, with item_keys, each object directly in its
// "items" list; keys a record does not have, and nested values passed on (requests, comments),
// do not count.
class RepeatedKeys {
 public:
  using json = nlohmann::json;
  using Keys = std::set<std::string, std::less<>>;
  RepeatedKeys(const Keys& top_keys, const Keys* item_keys) : top_keys_(top_keys), item_keys_(item_keys) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    const Keys* record = nullptr;
    if (frames_.empty()) {
      record = &top_keys_;
    } else if (frames_.back().items) {
      record = item_keys_;
    }
    frames_.push_back({record, false, {}, {}});
    return true;
  }
  bool start_array(std::size_t) {
    const bool items = frames_.size() == 1 && frames_.back().record && frames_.back().key == "items";
    frames_.push_back({nullptr, items, {}, {}});
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }
  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    f.key = k;
    return !f.record || !f.record->contains(k) || f.keys.insert(k).second;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    const Keys* record;  // the keys of a record; null for any other value
    bool items;   // the top record's "items" list
    std::set<std::string> keys;
    std::string key;  // the object's current key
  };
  bool pop() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }

  const Keys& top_keys_;
  const Keys* item_keys_;
  std::vector<Frame> frames_;
};

bool no_repeated_keys(std::string_view text, const RepeatedKeys::Keys& top, const RepeatedKeys::Keys* items) {
  RepeatedKeys check(top, items);
  try {
    return nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, /*strict=*/true,
                                     /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

// The record of a poll result's text: the content of a JSON string, or the value itself. None
// when the outer text is no JSON; a null Value (no record) when the record's text is no JSON or
// repeats a key of a record.
std::optional<Value> record_of(std::string_view text, const RepeatedKeys::Keys& top, const RepeatedKeys::Keys* items) {
  auto outer = base::json::parse(text);
  if (!outer) return std::nullopt;
  if (outer->is_string()) {
    const std::string inner = outer->get<std::string>();
    auto rec = base::json::parse(inner);
    if (!rec || !no_repeated_keys(inner, top, items)) return Value();
    return std::move(*rec);
  }
  if (!no_repeated_keys(text, top, items)) return Value();
  return std::move(*outer);
}

// The member key of obj; null when it is absent.
const Value* member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Reads an optional member of a fixed type: absent leaves out as it is; false for another type.
bool read(const Value& obj, const char* key, bool& out) {
  const Value* v = member(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool read(const Value& obj, const char* key, std::string& out) {
  const Value* v = member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<PollItem> read_item(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  PollItem item;
  if (!read(v, "url", item.url) || !read(v, "body", item.body)) return std::nullopt;
  if (const Value* req = member(v, "req"); req && !req->is_null()) item.req = *req;
  return item;
}

std::optional<PollResult> read_poll(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  PollResult r;
  if (!read(v, "injected", r.injected) || !read(v, "url", r.url) || !read(v, "login", r.login)) return std::nullopt;
  if (const Value* items = member(v, "items")) {
    if (!items->is_array()) return std::nullopt;
    for (const Value& e : *items) {
      auto item = read_item(e);
      if (!item) return std::nullopt;
      r.items.push_back(std::move(*item));
    }
  }
  if (const Value* log = member(v, "log")) {
    if (!log->is_array()) return std::nullopt;
    for (const Value& line : *log) {
      if (!line.is_string()) return std::nullopt;
      r.log.push_back(line.get<std::string>());
    }
  }
  return r;
}

std::optional<AnchorPoll> read_anchor(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  AnchorPoll a;
  if (!read(v, "url", a.url) || !read(v, "panelFound", a.panelFound)) return std::nullopt;
  if (const Value* items = member(v, "items")) {
    if (!items->is_array()) return std::nullopt;
    a.items.assign(items->begin(), items->end());
  }
  return a;
}

}  // namespace

std::optional<PollResult> parse_poll(std::string_view text) {
  auto rec = record_of(text, kBuyinKeys, &kItemKeys);
  if (!rec) return std::nullopt;
  return read_poll(*rec);
}

std::optional<AnchorPoll> parse_anchor_poll(std::string_view text) {
  auto rec = record_of(text, kAnchorKeys, nullptr);
  if (!rec) return std::nullopt;
  auto a = read_anchor(*rec);
  return a ? std::move(*a) : AnchorPoll{};
}

Value sorted_keys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const Value*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (const auto& [k, child] : members) out[k] = sorted_keys(*child);
  return out;
}

std::string buyin_heartbeat_body(const PollResult& r) {
  Value v = Value::object();
  v["login"] = r.login;
  v["url"] = r.url;
  return base::json::marshal(v);
}

std::string buyin_capture_body(const PollItem& item) {
  Value v = Value::object();
  v["body"] = item.body;
  v["req"] = item.req ? sorted_keys(*item.req) : Value(nullptr);
  v["url"] = item.url;
  return base::json::marshal(v);
}

std::string anchor_heartbeat_body(const AnchorPoll& a) {
  Value v = Value::object();
  v["panelFound"] = a.panelFound;
  v["url"] = a.url;
  return base::json::marshal(v);
}

std::string anchor_comments_body(const AnchorPoll& a) {
  Value items = Value::array();
  for (const Value& c : a.items) items.push_back(sorted_keys(c));
  Value v = Value::object();
  v["items"] = std::move(items);
  return base::json::marshal(v);
}

}  // namespace quillon
