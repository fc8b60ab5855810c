// JSON on nlohmann's ordered_json, written and read by the rules below (the peers and the files
// of earlier versions rely on them).
//
// Output: keys in record order, "<", ">", "&" (and U+2028, U+2029) written as \u escapes, invalid
// UTF-8 replaced by U+FFFD (never throws), numbers in their shortest form (integral doubles
// without a fraction, 1e21 and up or below 1e-6 in exponent form; NaN and infinities as null).
// Input: numbers without a fraction or an exponent that fit 64 bits are read as integers (so "-0"
// reads as 0); invalid UTF-8 inside strings is accepted (replaced by U+FFFD); record keys match their
// field exactly first, else without regard to ASCII letter case; unknown keys are ignored; missing
// keys leave the field as it was; null leaves a field as it was (a list, a map or an optional
// becomes empty); any other wrong type is an error naming the record, the key and the types, and
// decoding goes on with the remaining keys (the first error is returned).
//
// A record type declares its fields once:
//
//   struct Product {
//     std::string ID, Title;
//     static constexpr auto json_fields() {
//       using base::json::field;
//       return std::tuple{field("id", &Product::ID), field("title", &Product::Title)};
//     }
//     static constexpr const char* json_name = "Product";   // used in error texts
//   };
//
// Supported field types: std::string, bool, the integer types, float, double, Value (any JSON),
// nested records, std::vector<X> and std::map<std::string, X> of supported X, std::optional<X>.
// Integer fields take only integer numbers in their range (1.5, 1e2 and "1" are errors).
// field(key, member, omitempty) drops the key when the value is empty, zero, false, null, an
// empty list or map, or an empty optional. field(key, member, nullempty) writes an empty list or
// map as null instead of [] or {} (by default they are never null).
//
// An enum class is written as one of its names, declared once beside the enum by a function that
// argument-dependent lookup finds:
//
//   enum class LoopState { Idle, Running };
//   constexpr auto json_names(LoopState) {
//     return base::json::enum_names<LoopState>(
//         "LoopState", {{LoopState::Idle, "idle"}, {LoopState::Running, "running"}});
//   }
//
// The type's name is used in error texts. No two entries may share a value or a name (a compile
// error where the enum is first written or read). Reading takes a string that is exactly one of
// the names; another string is the error `json: unknown LoopState "x" in field Current.state` (the
// value cut to 64 bytes), unless the table names a fallback (a third argument), which every other
// string then reads as; another JSON type is the usual type error, of type string. name_of gives a
// value's name (for logs), from_name a name's value. A value the table lacks (only a cast makes
// one) has the name "" and is written as its number, which no reader takes back. omitempty never
// drops an enum.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "result.h"
#include "text.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Compact text: no white space between tokens, escapes and numbers as above.
std::string marshal(const Value& v);
// Indented text: one member or element a line, indent spaces a level, `"key": value`, empty
// objects and lists as {} and [], no newline at the end.
std::string marshal_indent(const Value& v, int indent);

// The one JSON value that makes up the whole text (surrounding white space allowed); anything
// after it is an error. Empty text is the error "unexpected end of JSON input". Nesting deeper
// than 1000 levels is an error (the bound keeps every recursive use of the result within a
// thread's stack).
Result<Value> parse(std::string_view text);
// The first JSON value of text; whatever follows it is not looked at. Text holding nothing but white space gives kEndOfInput; a value cut
// short gives "unexpected EOF".
Result<Value> parse_first(std::string_view text);

// parse_first's error for text without any value: "EOF".
extern const Error kEndOfInput;

// One member of an object as a text or an integer; none when v is no object, lacks the key or
// holds another type there (an integer only as an integer number that fits 64 bits, as integer
// fields take them). For JSON that another version or a hand may have written, where
// Value::value throws on each of those.
std::optional<std::string> text_member(const Value& v, std::string_view key);
std::optional<std::int64_t> int_member(const Value& v, std::string_view key);

// Field options.
struct omitempty_t {
  explicit constexpr omitempty_t() = default;
};
inline constexpr omitempty_t omitempty{};
struct nullempty_t {
  explicit constexpr nullempty_t() = default;
};
inline constexpr nullempty_t nullempty{};

// One field of a record: its JSON key and its member.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty = false;
  bool null_empty = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false, false};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, omitempty_t) {
  return {key, member, true, false};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, nullempty_t) {
  return {key, member, false, true};
}

// The names of an enum class's values; see enum_names.
template <class E, std::size_t N>
struct EnumNames {
  std::string_view type;  // the enum's name in error texts
  std::array<std::pair<E, std::string_view>, N> names;
  std::optional<E> fallback;  // what an unknown name reads as; none: an error

  // No two entries share a value or a name.
  constexpr bool distinct() const {
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = i + 1; j < N; ++j) {
        if (names[i].first == names[j].first || names[i].second == names[j].second) return false;
      }
    }
    return true;
  }
};

template <class E, std::size_t N>
  requires std::is_enum_v<E>
constexpr EnumNames<E, N> enum_names(std::string_view type, const std::pair<E, std::string_view> (&names)[N]) {
  return {type, std::to_array(names), std::nullopt};
}
template <class E, std::size_t N>
  requires std::is_enum_v<E>
constexpr EnumNames<E, N> enum_names(std::string_view type, const std::pair<E, std::string_view> (&names)[N],
                                     E fallback) {
  return {type, std::to_array(names), fallback};
}

namespace detail {

template <class T>
inline constexpr bool always_false_v = false;

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T v) { json_names(v); };

template <NamedEnum E>
constexpr auto enum_table() {
  constexpr auto kTable = json_names(E{});
  static_assert(kTable.distinct(), "two JSON names of this enum share a value or a name");
  return kTable;
}

template <class T>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class X, class C, class A>
struct is_string_map<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

template <class T>
concept Record = requires { T::json_fields(); };

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct is_byte_list : std::false_type {};
template <class X, class A>
struct is_byte_list<std::vector<X, A>>
    : std::bool_constant<sizeof(X) == 1 && std::is_integral_v<X> && !std::is_same_v<X, bool>> {};

template <class T>
constexpr void check_supported() {
  static_assert(!is_byte_list<T>::value, "byte lists have no JSON form here; hold bytes in a std::string");
}

// A double as a Value: integral values below 1e15 in magnitude become integers.
Value float_value(double x);
// Appends a member to an object without looking for an existing key of that name.
void append_member(Value& obj, std::string_view key, Value v);

template <class T>
std::string record_name() {
  if constexpr (requires { T::json_name; }) {
    return std::string(T::json_name);
  } else {
    return "record";
  }
}

// The type name used in error texts: string, bool, int64, uint8, float64, []T, map[string]T, ...
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (is_vector<T>::value) {
    return "[]" + type_name<typename T::value_type>();
  } else if constexpr (is_string_map<T>::value) {
    return "map[string]" + type_name<typename T::mapped_type>();
  } else if constexpr (is_optional<T>::value) {
    return type_name<typename T::value_type>();
  } else if constexpr (Record<T>) {
    return record_name<T>();
  } else if constexpr (NamedEnum<T>) {
    return "string";  // the JSON form; an unknown name's error names the enum
  } else {
    return "value";
  }
}

// Where decoding is and the first error it met.
struct DecodeState {
  Error first;
  std::string record;                  // the innermost record being decoded
  std::vector<std::string_view> path;  // keys since entering that record
  // Records a type error for v against the named type (only the first one is kept).
  void fail(const Value& v, const std::string& type);
  // Records that the string name is none of the named enum's names (only the first error is kept).
  void fail_name(const std::string& name, std::string_view type);
  // The record and keys being decoded, dot-separated ("" at the top).
  std::string where() const;
};

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (is_vector<T>::value || is_string_map<T>::value) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class F, class Tuple, std::size_t... I>
void visit_at(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  ((i == I ? (f(std::get<I>(t)), 0) : 0), ...);
}

}  // namespace detail

// The name of v ("" for a value the enum's table lacks).
template <detail::NamedEnum E>
constexpr std::string_view name_of(E v) {
  for (const auto& [value, name] : detail::enum_table<E>().names) {
    if (value == v) return name;
  }
  return {};
}

// The value named exactly name; none for any other text (a table's fallback is not applied).
template <detail::NamedEnum E>
constexpr std::optional<E> from_name(std::string_view name) {
  for (const auto& [value, n] : detail::enum_table<E>().names) {
    if (n == name) return value;
  }
  return std::nullopt;
}

template <class T>
Value to_value(const T& v);
template <class T>
Error from_value(const Value& v, T& out);

namespace detail {

template <class R, class F>
void put_field(Value& obj, const R& r, const F& f) {
  const auto& m = r.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if (f.omit_empty && is_empty(m)) return;
  if constexpr (is_vector<M>::value || is_string_map<M>::value) {
    if (f.null_empty && m.empty()) {
      append_member(obj, f.key, Value(nullptr));
      return;
    }
  }
  append_member(obj, f.key, to_value(m));
}

template <class T>
void read(const Value& v, T& out, DecodeState& st);

template <class R>
void read_record(const Value& v, R& out, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    st.fail(v, record_name<R>());
    return;
  }
  const auto fields = R::json_fields();
  const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
  std::string outer_record = std::exchange(st.record, record_name<R>());
  std::vector<std::string_view> outer_path = std::exchange(st.path, {});
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    std::size_t idx = keys.size();
    for (std::size_t i = 0; i < keys.size() && idx == keys.size(); ++i) {
      if (keys[i] == key) idx = i;
    }
    for (std::size_t i = 0; i < keys.size() && idx == keys.size(); ++i) {
      if (base::equal_fold_ascii(keys[i], key)) idx = i;
    }
    if (idx == keys.size()) continue;
    st.path.push_back(key);
    visit_at(fields, idx, [&](const auto& f) { read(it.value(), out.*(f.member), st); },
             std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    st.path.pop_back();
  }
  st.record = std::move(outer_record);
  st.path = std::move(outer_path);
}

template <class T>
void read(const Value& v, T& out, DecodeState& st) {
  check_supported<T>();
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read(v, *out, st);
  } else if (v.is_null()) {
    if constexpr (is_vector<T>::value || is_string_map<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else {
      st.fail(v, type_name<T>());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      st.fail(v, type_name<T>());
    }
  } else if constexpr (Integer<T>) {
    if (v.is_number_unsigned() && std::in_range<T>(v.get<std::uint64_t>())) {
      out = static_cast<T>(v.get<std::uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned() &&
               std::in_range<T>(v.get<std::int64_t>())) {
      out = static_cast<T>(v.get<std::int64_t>());
    } else {
      st.fail(v, type_name<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = v.is_number() ? v.get<double>() : 0;
    if (v.is_number() && std::abs(d) <= static_cast<double>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(d);
    } else {
      st.fail(v, type_name<T>());
    }
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) {
      st.fail(v, type_name<T>());
      return;
    }
    T items;
    items.reserve(v.size());
    for (const Value& e : v) {
      typename T::value_type item{};
      read(e, item, st);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) {
      st.fail(v, type_name<T>());
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      st.path.push_back(it.key());
      read(it.value(), item, st);
      st.path.pop_back();
      out.insert_or_assign(it.key(), std::move(item));
    }
  } else if constexpr (NamedEnum<T>) {
    if (!v.is_string()) {
      st.fail(v, type_name<T>());
      return;
    }
    const std::string& name = v.get_ref<const std::string&>();
    if (auto value = from_name<T>(name)) {
      out = *value;
    } else if (constexpr auto kTable = enum_table<T>(); kTable.fallback) {
      out = *kTable.fallback;
    } else {
      st.fail_name(name, kTable.type);
    }
  } else if constexpr (Record<T>) {
    read_record(v, out, st);
  } else {
    static_assert(always_false_v<T>, "type has no JSON form: give it json_fields() (or an enum json_names)");
  }
}

}  // namespace detail

// v as a JSON value. Works on every supported type, records and lists of records included.
template <class T>
Value to_value(const T& v) {
  detail::check_supported<T>();
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Value(std::string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (detail::Integer<T>) {
    return Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::float_value(static_cast<double>(v));
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_value(*v) : Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Value list = Value::array();
    for (const auto& e : v) list.push_back(to_value(e));
    return list;
  } else if constexpr (detail::is_string_map<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : v) detail::append_member(obj, k, to_value(e));
    return obj;
  } else if constexpr (detail::Record<T>) {
    Value obj = Value::object();
    std::apply([&](const auto&... f) { (detail::put_field(obj, v, f), ...); }, T::json_fields());
    return obj;
  } else if constexpr (detail::NamedEnum<T>) {
    if (const std::string_view name = name_of(v); !name.empty()) return Value(std::string(name));
    return Value(static_cast<std::underlying_type_t<T>>(v));
  } else {
    static_assert(detail::always_false_v<T>, "type has no JSON form: give it json_fields() (or an enum json_names)");
  }
}

// Decodes v into out by the input rules above; returns the first type error (nil when none).
// Keys without an error are stored even when another key fails.
template <class T>
Error from_value(const Value& v, T& out) {
  detail::DecodeState st;
  detail::read(v, out, st);
  return st.first;
}

// marshal and marshal_indent of anything to_value takes.
template <class T>
  requires(!std::is_convertible_v<const T&, Value>)
std::string marshal(const T& v) {
  return marshal(to_value(v));
}
template <class T>
  requires(!std::is_convertible_v<const T&, Value>)
std::string marshal_indent(const T& v, int indent) {
  return marshal_indent(to_value(v), indent);
}

template <class T>
std::string encode(const T& v) {
  return marshal(to_value(v));
}

// parse, then from_value.
template <class T>
Error decode(std::string_view text, T& out) {
  Result<Value> v = parse(text);
  if (!v) return v.error();
  return from_value(*v, out);
}

// parse_first, then from_value.
template <class T>
Error decode_first(std::string_view text, T& out) {
  Result<Value> v = parse_first(text);
  if (!v) return v.error();
  return from_value(*v, out);
}

}  // namespace base::json
