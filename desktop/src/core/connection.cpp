#include "core/connection.h"

#include <nlohmann/json.hpp>

namespace quillon {

namespace {

// Follows nlohmann's SAX events over the whole text. The record reader of base::json merges a
// repeated key and cannot tell 80 from 80.0 once parsed, so the hand-shake is read from the
// events themselves: only the top-level object's own members count, nested values are skipped.
class ConnectionReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  // nlohmann reports non-negative integers as unsigned: this is a negative one (or "-0").
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 1 && key_ == Key::Port) {
      if (v > 65535) return false;
      port_ = static_cast<std::uint16_t>(v);
      key_ = Key::None;
      return true;
    }
    return scalar();
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t& s) {
    if (depth_ == 1 && key_ == Key::Token) {
      token_ = std::move(s);
      key_ = Key::None;
      return true;
    }
    return scalar();
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    if (k == "port") {
      if (seen_port_) return false;
      seen_port_ = true;
      key_ = Key::Port;
    } else if (k == "token") {
      if (seen_token_) return false;
      seen_token_ = true;
      key_ = Key::Token;
    } else {
      key_ = Key::None;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Connection> result() const {
    if (!seen_port_ || !seen_token_ || !port_ || !token_) return std::nullopt;
    return Connection{*port_, *token_};
  }

 private:
  enum class Key { None, Port, Token };

  // A value that is neither a valid port nor a valid token: wrong for either key, else skipped.
  bool scalar() {
    if (depth_ == 0) return false;  // the text is no object
    if (depth_ == 1 && key_ != Key::None) return false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && key_ != Key::None) return false;  // port or token holds an object or list
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Key key_ = Key::None;
  bool seen_port_ = false, seen_token_ = false;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> token_;
};

}  // namespace

std::optional<Connection> read_connection(std::string_view text) {
  // nlohmann skips a byte order mark at the start; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ConnectionReader reader;
  try {
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.result();
}

base::json::Value connection_value(const Connection& c) {
  base::json::Value v = base::json::Value::object();
  v["port"] = c.port;
  v["token"] = c.token;
  return v;
}

std::string write_connection(const Connection& c) { return base::json::marshal(connection_value(c)); }

}  // namespace quillon
