/*
 * Turns JSON text into nlohmann Values and back, and supplies helpers for reading members and
 * wording decode errors. Reading is one forward pass by a recursive descent Parser whose steps
 * share a position and one error slot: a step that returns false has already filled the slot, and
 * run() hands that error out. Writing recurses over the Value and appends to a single string,
 * escaping or replacing whatever should not appear raw. DecodeState keeps the first failure it is
 * told of and names its place by a dotted path.
 */
#include "json.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace base::json {

// What parse_first returns for text that is empty or only white space, so a caller can tell
// "nothing left to read" from a value that breaks off midway.
const Error kEndOfInput = sentinel("EOF");

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper nesting is refused: every consumer of a Value (the writer, the
// record decoder, nlohmann's copy) recurses per level, and 1000 keeps that well inside a thread's
// stack, sanitizers included.
constexpr int kMaxDepth = 1000;

// The length of the valid UTF-8 sequence at the start of s (n > 0 bytes), or 0 when the first
// byte does not start one. Overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t utf8_len(const unsigned char* s, std::size_t n) {
  auto r = decode_rune(std::string_view(reinterpret_cast<const char*>(s), n));
  // A replacement character that really stands in the text decodes with size 3, so only size 1
  // marks a bad byte.
  return (r.rune == kReplacementChar && r.size == 1) ? 0 : r.size;
}

// U+FFFD in UTF-8, which the parser puts in place of invalid bytes and unpaired surrogates.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A double's text: the shortest digits that read back to x, plain decimals for 1e-6 <= |x| < 1e21,
// exponent form otherwise (with "e-7", not "e-07").
std::string format_float(double x) {
  // JSON has no spelling for NaN or the infinities, so they are written as null.
  if (!std::isfinite(x)) return "null";
  // Zero is settled here because its magnitude is below 1e-6 and would otherwise take the exponent
  // form.
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. These need at most 24
  // characters for a double, so the buffer cannot run out and the error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // [-]d[.ddd]e(+|-)dd[d]
  double a = std::fabs(x);
  if (a < 1e-6 || a >= 1e21) {
    std::size_t n = sci.size();
    // to_chars pads the exponent to two digits: "1.5e-07" becomes "1.5e-7". Three-digit exponents
    // such as "1e-300" do not match, because the 'e' then stands one place further left.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::size_t e = sci.find('e');
  // The exponent is the power of ten of the first digit; atoi accepts its leading '+' as well as
  // '-'.
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = sci[0] == '-';
  std::string digits;
  for (std::size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0.";
    // For 0.00123 the scientific text is "1.23e-03": digits "123" and exp -3 give two zeros after
    // "0.", then the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The digits before the decimal point. 1234.5 is "1.2345e+03", so int_len is 4 and "12345"
  // splits into "1234" and "5"; 1e20 has one digit and int_len 21, so 20 zeros are appended.
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

// Appends s as a quoted JSON string. Bytes that need no change are not copied one by one: start
// marks the beginning of the pending run, and flush(i) copies it up to i. Each branch that writes
// an escape must flush first and then move start past the bytes it replaced, or they would be lost
// or written twice.
void write_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), start = 0;
  out.push_back('"');
  auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t len = utf8_len(p + i, n - i);
    if (len == 0) {
      flush(i);
      // One escape for each invalid byte; scanning resumes at the very next byte, which may begin
      // a valid sequence.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw, but older JavaScript
    // treats them as line ends inside string literals.
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush(i);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      // len is 3 here, so start matches the value i takes just below.
      start = i + 3;
    }
    i += len;
  }
  flush(n);
  out.push_back('"');
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  // With indent 0 this adds the line break alone, which is why only a negative indent means
  // compact.
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// indent < 0: compact.
void write_value(std::string& out, const Value& v, int indent, int depth) {
  // depth serves only the indentation: members sit one level deeper than the brackets around them.
  // Empty containers return early, so they stay "{}" or "[]" even in indented output.
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += format_float(v.get<double>());
      return;
    case Value::value_t::null:
    // Binary and discarded values have no JSON form and are written as null, like null itself.
    case Value::value_t::binary:
    case Value::value_t::discarded:
      out += "null";
      return;
  }
}

// A byte as error texts name it, in single quotes: printable ASCII as itself, controls as a
// backslash escape (\xNN when they have no letter), 0x80-0xA0 and 0xAD as \u00NN, any other
// byte as its Latin-1 letter.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    default:
      if (c < 0x80) {
        q += "\\x";
      } else if (c < 0xA1 || c == 0xAD) {
        q += "\\u00";
      } else {
        // For example, byte 0xE9 is shown as 'é', even if it was part of a longer UTF-8 sequence
        // in the text.
        append_rune(q, c);  // the byte read as a Latin-1 letter
        return q + "'";
      }
      q.push_back(kHex[c >> 4]);
      q.push_back(kHex[c & 0xF]);
  }
  return q + "'";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds members to an object; a repeated key replaces the earlier value in its place.
class ObjectBuilder {
 public:
  // Keeps a reference into obj, which must already be an object (get_ref throws otherwise) and
  // must not be reassigned or destroyed while the builder is in use.
  explicit ObjectBuilder(Value& obj) : members_(obj.get_ref<Value::object_t&>()) {}
  // The object's members as the vector they are kept in.
  using Members = Value::object_t::Container;

  // Small objects are searched linearly; from kIndexFrom members on, a hash index keeps large
  // objects from costing quadratic time. Adding a, b and then a again leaves a first, with its new
  // value.
  void add(std::string key, Value v) {
    if (members_.size() < kIndexFrom) {
      for (auto& m : members_) {
        if (m.first == key) {
          m.second = std::move(v);
          return;
        }
      }
    } else {
      // The index is filled once, when the object has reached 16 members; from then on each new
      // key enters it together with its member.
      if (index_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
      }
      // members_.size() is the position the emplace_back below will give the new member. The key
      // is copied into the index here, so it can still be moved afterwards.
      auto [it, fresh] = index_.try_emplace(key, members_.size());
      if (!fresh) {
        members_[it->second].second = std::move(v);
        return;
      }
    }
    members_.emplace_back(std::move(key), std::move(v));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  Members& members_;
  // Maps a key to its position in members_. Positions stay valid when the vector reallocates,
  // which pointers to members would not.
  std::unordered_map<std::string, std::size_t> index_;
};

class Parser {
 public:
  // whole demands that nothing but white space follow the value; without it, parsing stops right
  // after the first value. The parser views the text without copying it, and since pos_ is not
  // reset, each instance serves one run.
  Parser(std::string_view s, bool whole) : s_(s), whole_(whole) {}

  Result<Value> run() {
    skip_space();
    if (at_end()) {
      // Empty input is an error when a whole document is expected, but the ordinary end when
      // reading a first value.
      if (whole_) return Error::make("unexpected end of JSON input");
      return kEndOfInput;
    }
    Value v;
    if (!value(v, 0)) return err_;
    if (whole_) {
      skip_space();
      if (!at_end()) {
        bad_char("after top-level value");
        return err_;
      }
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Must not be called at the end of the text; callers check at_end() or more() first.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_space() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Records that the text ended too early. Like bad_char it returns false, so that a step can fail
  // with a single return statement.
  bool cut_short() {
    err_ = Error::make(whole_ ? "unexpected end of JSON input" : "unexpected EOF");
    return false;
  }
  // Blames the character at pos_, so pos_ must still be on the offending one, and inside the text,
  // when this is called.
  bool bad_char(std::string_view context) {
    err_ = Error::make(fmt::format("invalid character {} {}", quote_char(peek()), context));
    return false;
  }

  // Skips white space, then fails when the text has ended.
  bool more() {
    skip_space();
    return !at_end() || cut_short();
  }

  // Parses one value of any kind, chosen by its first character. depth counts the containers
  // already open around it, so an outermost array or object gets depth 1.
  bool value(Value& out, int depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return bad_char("looking for beginning of value");
    }
  }

  bool object(Value& out, int depth) {
    // 1000 nested containers are accepted; the 1001st is refused at its opening bracket, before
    // any deeper recursion.
    if (depth > kMaxDepth) return bad_char("exceeded max depth");
    ++pos_;
    // out has to become an object before the builder takes its reference to the members, and it is
    // not assigned again afterwards.
    out = Value::object();
    ObjectBuilder members(out);
    if (!more()) return false;
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return bad_char("looking for beginning of object key string");
      std::string key;
      if (!string(key) || !more()) return false;
      if (peek() != ':') return bad_char("after object key");
      ++pos_;
      Value item;
      if (!value(item, depth) || !more()) return false;
      members.add(std::move(key), std::move(item));
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return bad_char("after object key:value pair");
      ++pos_;
      // The loop looks at the next character directly, so white space must be skipped here. A '}'
      // after a comma then fails the check for a key's opening quote, which rules out trailing
      // commas.
      if (!more()) return false;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return bad_char("exceeded max depth");
    ++pos_;
    out = Value::array();
    if (!more()) return false;
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth) || !more()) return false;
      out.push_back(std::move(item));
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return bad_char("after array element");
      // No call to more() is needed, since value() makes its own. In "[1,]" it meets the ']' and
      // reports that it was looking for a value.
      ++pos_;
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // pos_ moves along with the comparison, so an error names the first character that differs:
    // "trux" complains about 'x' and expects 'e'.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (at_end()) return cut_short();
      if (s_[pos_] != word[i]) {
        return bad_char(fmt::format("in literal {} (expecting {})", word,
                                    quote_char(static_cast<unsigned char>(word[i]))));
      }
    }
    out = std::move(v);
    return true;
  }

  void digits() {
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
  }

  // Walks the JSON number grammar first, because from_chars is laxer about what it accepts, and
  // then converts the matched text. Integers become int64 if they fit, else uint64 if they are not
  // negative and fit, else double; a fraction or exponent always makes a double.
  bool number(Value& out) {
    std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') {
      ++pos_;
      if (at_end()) return cut_short();
      if (peek() < '0' || peek() > '9') return bad_char("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is left for the
    // caller to deal with.
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return cut_short();
      if (peek() < '0' || peek() > '9') return bad_char("after decimal point in numeric literal");
      digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return cut_short();
      if (peek() < '0' || peek() > '9') return bad_char("in exponent of numeric literal");
      digits();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      std::int64_t i = 0;
      // 9223372036854775807 is the largest value kept here; 9223372036854775808 goes to the
      // unsigned attempt, and 18446744073709551616 falls through to double.
      if (std::from_chars(first, last, i).ec == std::errc()) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small and leaves d unset, so tiny()
    // has to tell them apart: 1e-400 becomes 0, while 1e400 is refused.
    if (res.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is an error.
      if (!tiny(first, last)) {
        err_ = Error::make(fmt::format("json: cannot unmarshal number {} into value of type float64",
                                       std::string_view(first, static_cast<std::size_t>(last - first))));
        return false;
      }
      // Keeps the sign of a negative number that is too small to represent.
      d = *first == '-' ? -0.0 : 0.0;
    }
    out = d;
    return true;
  }

  // Whether the valid number text [first, last) is below 1 in magnitude, judged by the place of
  // its first significant digit and its exponent.
  static bool tiny(const char* first, const char* last) {
    const char* p = first;
    if (*p == '-') ++p;
    long long mag = 0;  // the power of ten of the first significant digit
    while (p != last && *p == '0') ++p;
    const char* sig = p;
    while (p != last && *p >= '0' && *p <= '9') ++p;
    if (p != sig) {
      // Counts the digits before the point: "123e-400" gives mag 2, and 2 - 400 is below zero,
      // hence tiny.
      mag = p - sig - 1;
    } else if (p != last && *p == '.') {
      ++p;
      const char* frac = p;
      while (p != last && *p == '0') ++p;
      if (p == last || *p < '1' || *p > '9') return true;  // all zeros
      // Counts the zeros after the point: "0.001e400" gives mag -3, and -3 + 400 is not negative,
      // hence not tiny.
      mag = -(p - frac) - 1;
    } else {
      // Nothing but zeros before the exponent or the end, so the value is zero whatever the
      // exponent says.
      return true;
    }
    while (p != last && *p != 'e' && *p != 'E') ++p;
    long long exp = 0;
    if (p != last) {
      ++p;
      bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The cap keeps an exponent of arbitrary length from overflowing the arithmetic.
      for (; p != last; ++p) exp = std::min(exp * 10 + (*p - '0'), 1000000LL);
      if (neg) exp = -exp;
    }
    return mag + exp < 0;
  }

  // Appends the decoded string to out and leaves pos_ after the closing quote. Plain ASCII is
  // copied in runs; other bytes are checked as UTF-8, so the result is valid UTF-8 even when the
  // text is not.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    std::size_t n = s_.size();
    for (;;) {
      std::size_t start = pos_;
      while (pos_ < n && p[pos_] >= 0x20 && p[pos_] < 0x80 && p[pos_] != '"' && p[pos_] != '\\') ++pos_;
      out.append(s_.data() + start, pos_ - start);
      if (at_end()) return cut_short();
      unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters, line breaks included, are not allowed inside a string and must
      // come as escapes.
      if (c < 0x20) return bad_char("in string literal");
      if (c >= 0x80) {
        std::size_t len = utf8_len(p + pos_, n - pos_);
        if (len == 0) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(s_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (at_end()) return cut_short();
      switch (s_[pos_]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          char32_t r = 0;
          if (!hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && pos_ + 6 <= n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            // A high surrogate: only a low one right after it makes a pair.
            char32_t lo = 0;
            bool ok = true;
            for (std::size_t i = 0; i < 4 && ok; ++i) {
              int h = hex_digit(s_[pos_ + 2 + i]);
              ok = h >= 0;
              lo = lo << 4 | static_cast<char32_t>(h < 0 ? 0 : h);
            }
            if (ok && lo >= 0xDC00 && lo < 0xE000) {
              pos_ += 6;
              append_rune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              continue;
            }
          }
          // Any surrogate left here is unpaired. If another escape follows it, that one has not
          // been consumed and is parsed by itself on the next turn, which also reports bad hex
          // digits in it.
          if (r >= 0xD800 && r < 0xE000) {
            out += kReplacement;
          } else {
            append_rune(out, r);
          }
          // hex4 has already moved past its digits, so this skips the step over the escape letter
          // at the foot of the loop.
          continue;
        }
        default:
          return bad_char("in string escape code");
      }
      ++pos_;
    }
  }

  // Shifts four hex digits into r, which must be zero on entry. On failure pos_ stays on the bad
  // character for the error text.
  bool hex4(char32_t& r) {
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) return cut_short();
      int h = hex_digit(s_[pos_]);
      if (h < 0) return bad_char("in \\u hexadecimal character escape");
      r = r << 4 | static_cast<char32_t>(h);
    }
    return true;
  }

  std::string_view s_;
  bool whole_;
  std::size_t pos_ = 0;
  Error err_;
};

}  // namespace

std::string marshal(const Value& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

std::string marshal_indent(const Value& v, int indent) {
  std::string out;
  // A negative indent would select the compact form in write_value, so it is raised to 0, which
  // still puts each member on its own line.
  write_value(out, v, indent < 0 ? 0 : indent, 0);
  return out;
}

Result<Value> parse(std::string_view text) { return Parser(text, true).run(); }

// Text after the first value is not examined: "1 x" yields 1 here, while parse() refuses the 'x'.
Result<Value> parse_first(std::string_view text) { return Parser(text, false).run(); }

// Gives a copy of the member, or nothing when v is not an object, the key is absent or its value
// is not a string.
std::optional<std::string> text_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(std::string(key));
  if (it == v.end()) return std::nullopt;
  // Tested first because nlohmann's is_number_integer() is also true for unsigned values, and
  // those may exceed the int64 range.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Floating-point members are not converted, even whole ones: a member parsed from 3.0 gives
  // nothing.
  return std::nullopt;
}

namespace detail {

Value float_value(double x) {
  // Whole numbers below 1e15 in magnitude are stored as integers, so 3.0 becomes 3 and 2.5 stays a
  // double. Doubles hold integers of this size exactly, so the cast loses nothing; the finite test
  // and the bound also keep it within int64. Negative zero stays a double because an integer would
  // drop its sign.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15 && !(x == 0 && std::signbit(x))) {
    return Value(static_cast<std::int64_t>(x));
  }
  return Value(x);
}

void append_member(Value& obj, std::string_view key, Value v) {
  // Appends to the underlying vector without looking for the key, so a key added twice would
  // appear twice in the output. obj must already be an object.
  obj.get_ref<Value::object_t&>().Container::emplace_back(std::string(key), std::move(v));
}

void DecodeState::fail(const Value& v, const std::string& type) {
  // Only the first failure is kept; later ones are ignored here and in fail_name.
  if (first) return;
  std::string what;
  switch (v.type()) {
    case Value::value_t::object: what = "object"; break;
    case Value::value_t::array: what = "array"; break;
    case Value::value_t::string: what = "string"; break;
    case Value::value_t::boolean: what = "bool"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    // Numbers are quoted with their text, as in "number 2.5"; the other kinds are named by type
    // alone.
    case Value::value_t::number_float: what = "number " + marshal(v); break;
    default: what = "value"; break;
  }
  if (record.empty() && path.empty()) {
    first = errorf("json: cannot unmarshal {} into value of type {}", what, type);
    return;
  }
  first = errorf("json: cannot unmarshal {} into field {} of type {}", what, where(), type);
}

void DecodeState::fail_name(const std::string& name, std::string_view type) {
  if (first) return;
  // A long name is shown cut at a character boundary within its first 64 bytes.
  constexpr std::size_t kShownBytes = 64;
  std::string cut = name;
  if (cut.size() > kShownBytes) {
    // name[n] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: a three-byte character at bytes 63 to 65 gives n = 63.
    std::size_t n = kShownBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    cut = name.substr(0, n) + "…";
  }
  // marshal supplies the quotes and escapes control characters, so the name cannot break up the
  // message.
  const std::string shown = marshal(Value(cut));
  if (record.empty() && path.empty()) {
    first = errorf("json: unknown {} {}", type, shown);
    return;
  }
  first = errorf("json: unknown {} {} in field {}", type, shown, where());
}

// Joins the record name and the path with dots: record "A" with path "b", "c" gives "A.b.c". With
// an empty record there is no leading dot.
std::string DecodeState::where() const {
  std::string out = record;
  for (std::string_view key : path) {
    if (!out.empty()) out.push_back('.');
    out += key;
  }
  return out;
}

}  // namespace detail

}  // namespace base::json
