/*
 * Pins down the exact text and errors of the JSON code: writing, parsing, reading single members,
 * and coding records and enums. The small records and enums at the top declare their keys or
 * names; encode walks those declarations through to_value and then marshal, while decode goes
 * through parse and then from_value. The tests mostly run tables of input and expected text,
 * comparing whole error messages, so a change of wording fails here as surely as a change of
 * behaviour. No state is shared between tests.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using base::json::Value;

// As a nested record it shows how error paths work: read_record starts a new path on entering it,
// so a bad x inside Item is reported as Inner.x and not as Item.in.x.
struct Inner {
  std::int64_t X = 0;
  static constexpr const char* json_name = "Inner";
  static constexpr auto json_fields() { return std::tuple{base::json::field("x", &Inner::X)}; }
};

// Holds plain fields without options, so an encoded Item has all its keys even when they are
// empty. The expected texts below depend on the order in json_fields, not on the order of the
// members.
struct Item {
  std::string Title;
  std::int64_t Count = 0;
  // Narrower than Count on purpose of range: a number that fits 64 bits can still be refused here,
  // and the error names the type by its size, int32.
  int Small = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::int64_t> Attrs;
  std::optional<std::string> Note;
  Inner In;
  // Takes the JSON value as it is. The Value branch of read comes before the null check, so a null
  // is stored here instead of being skipped.
  Value Any;

  static constexpr const char* json_name = "Item";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("title", &Item::Title), field("count", &Item::Count),
                      field("small", &Item::Small), field("on", &Item::On),
                      field("ratio", &Item::Ratio), field("tags", &Item::Tags),
                      field("attrs", &Item::Attrs), field("note", &Item::Note),
                      field("in", &Item::In),       field("any", &Item::Any)};
  }
};

// Every kind of field under omitempty, and the two list kinds under nullempty.
struct Sparse {
  std::string S;
  std::int64_t I = 0;
  bool B = false;
  double D = 0;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<int> O;
  Value V;
  // A record never counts as empty, so omitempty has no effect on this field and r is written even
  // when its x is 0.
  Inner R;
  std::vector<int> NL;
  std::map<std::string, int> NM;

  // There is no json_name here, so an error text about this type would call it "record".
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::nullempty;
    using base::json::omitempty;
    return std::tuple{field("s", &Sparse::S, omitempty),   field("i", &Sparse::I, omitempty),
                      field("b", &Sparse::B, omitempty),   field("d", &Sparse::D, omitempty),
                      field("l", &Sparse::L, omitempty),   field("m", &Sparse::M, omitempty),
                      field("o", &Sparse::O, omitempty),   field("v", &Sparse::V, omitempty),
                      field("r", &Sparse::R, omitempty),   field("nl", &Sparse::NL, nullempty),
                      field("nm", &Sparse::NM, nullempty)};
  }
};

// Two fields whose keys differ only in letter case.
struct Cased {
  // The order of the two fields matters: a key that matches neither exactly goes to the first one
  // that matches without regard to case, which is Lower.
  std::string Lower, Upper;
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("name", &Cased::Lower), field("NAME", &Cased::Upper)};
  }
};

// An enum written by name, and one whose unknown names read as a fallback.
enum class Mood { Calm, Busy, Gone };
// The parameter has no name because only its type counts: it lets argument-dependent lookup pick
// the table for Mood. The function must stay constexpr, since enum_table evaluates it at compile
// time.
constexpr auto json_names(Mood) {
  return base::json::enum_names<Mood>("Mood", {{Mood::Calm, "calm"}, {Mood::Busy, "busy"}, {Mood::Gone, "gone.away"}});
}
// Neither value is 0, yet enum_table calls json_names(E{}), which passes 0. That works because
// json_names ignores its argument.
enum class Tone : int { Plain = 1, Loud = 5 };
constexpr auto json_names(Tone) {
  // The third argument is the fallback: a string other than "plain" or "loud" reads as Plain
  // instead of being an error.
  return base::json::enum_names<Tone>("Tone", {{Tone::Plain, "plain"}, {Tone::Loud, "loud"}}, Tone::Plain);
}

// Covers an enum as a plain field, a list element, a map value and an optional, which read reaches
// by different branches.
struct Moods {
  Mood One = Mood::Calm;
  // Starts as Loud, not as the fallback Plain, so that a test can tell an applied fallback from a
  // field left untouched.
  Tone Voice = Tone::Loud;
  std::vector<Mood> List;
  std::map<std::string, Mood> ByName;
  std::optional<Mood> Maybe;

  static constexpr const char* json_name = "Moods";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("one", &Moods::One), field("voice", &Moods::Voice), field("list", &Moods::List),
                      field("byName", &Moods::ByName), field("maybe", &Moods::Maybe)};
  }
};

// Parses text that must be valid. It uses EXPECT because the ASSERT macros return without a value
// and so cannot stand in a function that returns one; after a failure the caller goes on with a
// null Value. The error is read only when the check fails, as the message is not evaluated
// otherwise.
Value parsed(std::string_view text) {
  auto r = base::json::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : Value();
}

TEST(JsonMarshal, EscapesHTMLCharactersAndReplacesBrokenUTF8) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split in two because a \x escape takes all the hex digits after it: "\xffb"
  // would be one escape, not the byte ff followed by b. Broken UTF-8 gives one U+FFFD for each bad
  // byte, so the three bytes of an encoded surrogate become three. The byte 7f is written as it
  // stands.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"\\ \n\r\t\b\f\x01\x1f\x7f", "\"\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"直播 😀 é", "\"直播 😀 é\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80" "A", R"("\ufffd\ufffdA")"},     // cut-off sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"end\xe6\x97", R"("end\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::marshal(Value(c.in)), c.want) << c.in;
    // Keys go through the same escaping.
    EXPECT_EQ(base::json::marshal(Value::object({{c.in, 1}})), "{" + c.want + ":1}") << c.in;
  }
}

TEST(JsonMarshal, FormatsNumbersInTheirShortestForm) {
  struct Case {
    Value in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, 0.000001 is written out and 1e-7 is not. 123456789012345678.0 has the shortest digits
  // 12345678901234568, and a zero fills the last place. The last two rows are integers and keep
  // all their digits, which a double could not.
  const Case cases[] = {
      {Value(3.0), "3"},
      {Value(12.5), "12.5"},
      {Value(-0.0), "-0"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e20), "100000000000000000000"},
      {Value(123456789012345678.0), "123456789012345680"},
      {Value(1e21), "1e+21"},
      {Value(1.5e300), "1.5e+300"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-2.5e-10), "-2.5e-10"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::marshal(c.in), c.want) << c.want;
}

TEST(JsonMarshal, CompactAndIndentedLayout) {
  // The key z stands before a, so sorted output would fail the next check; the order of the text
  // must survive parsing and writing.
  Value v = parsed(R"({"z":1,"a":[true,null,{}],"e":[],"o":{"k":"v"}})");
  EXPECT_EQ(base::json::marshal(v), R"({"z":1,"a":[true,null,{}],"e":[],"o":{"k":"v"}})");
  // Only lists and objects with content are broken over lines; the empty ones stay as {} and [] at
  // whatever depth they stand.
  EXPECT_EQ(base::json::marshal_indent(v, 2),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  // A lone value has no level to indent, but it is escaped just as in compact text.
  EXPECT_EQ(base::json::marshal_indent(Value("<"), 4), R"("\u003c")");
}

TEST(JsonParse, SyntaxErrorsNameTheCharacterAndWhereItStands) {
  struct Case {
    std::string in, want;
  };
  // A text that stops too early gives the same error wherever it stops, while a wrong character is
  // named together with what was expected. In "01" the 0 is already a whole number, so the 1
  // counts as text after the value. A broken multibyte character is not decoded: for c3 a9 the
  // first byte alone is shown as U+00C3, whose UTF-8 is c3 83. 1e400 is well formed but exceeds a
  // double, hence the different wording.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = base::json::parse(c.in);
    // Stops the test at the first text that parses, since the next line needs an error to read.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

TEST(JsonParse, ReadsStringsNumbersAndKeys) {
  EXPECT_EQ(parsed(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")"), Value("é😀/\"\\\b\f\n\r\t"));
  // Lone or broken surrogates become U+FFFD; the next character is kept.
  EXPECT_EQ(parsed(R"("\ud800x\udc00\ud800\u0041")"), Value("\uFFFDx\uFFFD\uFFFDA"));
  // Invalid UTF-8 is replaced byte by byte, valid text kept.
  EXPECT_EQ(parsed("\"a\xff\xe2\x80" "b直\""), Value("a\uFFFD\uFFFD\uFFFDb直"));

  // The numbers are chosen for their kinds: a negative integer, the largest unsigned 64-bit
  // integer, floats by exponent or fraction, one too small for a double, a negative zero and a
  // tiny fraction.
  Value n = parsed("[-5, 18446744073709551615, 1e2, 2.50, 1e-400, -0.0, 0.000000000000000000001]");
  // is_number_integer holds for signed and unsigned integers alike, so code that needs the sign,
  // as read does, has to ask is_number_unsigned as well.
  EXPECT_TRUE(n[0].is_number_integer());
  EXPECT_EQ(n[0].get<std::int64_t>(), -5);
  EXPECT_TRUE(n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());  // an exponent makes a float
  // 1e2 is a float but is written as 100. 1e-400 is below the smallest double and becomes 0
  // without an error, unlike 1e400. -0.0 keeps its sign because its fraction makes it a double.
  EXPECT_EQ(base::json::marshal(n), "[-5,18446744073709551615,100,2.5,0,-0,1e-21]");

  // A repeated key keeps its first place and takes the last value, also in large objects.
  EXPECT_EQ(base::json::marshal(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // Builds k0 to k39 and then k3 once more, so the text has 41 members but only 40 different keys.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"again\"}";
  Value b = parsed(big);
  // Must come before the lookup below: operator[] on an object that is not const adds a missing
  // key, which would change the size.
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(b["k3"], Value("again"));
  // The repeated key stands last in the text, yet it is still found in its first place, index 3.
  EXPECT_EQ(std::next(b.begin(), 3).key(), "k3");
}

TEST(JsonParse, NestingLimit) {
  // Gives depth opening brackets followed by as many closing ones, which is a list nested depth
  // levels deep.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = base::json::parse(nested(1000));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The deepest value allowed goes through every recursive use.
  Value copy = *ok;
  EXPECT_EQ(base::json::marshal(copy), nested(1000));
  // Writes and reads back the deepest value in indented form too, so the indented writer must cope
  // with 1000 levels.
  EXPECT_EQ(parsed(base::json::marshal_indent(copy, 1)), copy);
  Value into;
  EXPECT_TRUE(base::json::from_value(copy, into).nil());
  // The object is one level and the lists are 1000 more, 1001 in all, so it is the innermost
  // bracket that goes over the limit.
  auto deep = base::json::parse("{\"a\":" + nested(1000) + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "invalid character '[' exceeded max depth");
}

TEST(JsonParse, FirstValueOnly) {
  struct Case {
    std::string in, want;  // want: the value's text, or "error: <text>"
  };
  // A number ends at the first character that cannot continue it, so "123abc" gives 123. Only what
  // follows the first value is ignored: a mistake inside it, as in "[1 2]", is still an error.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"123abc", "123"},
      {"[1,2]]]", "[1,2]"},
      {"  true", "true"},
      {"", "error: EOF"},
      {" \r\n", "error: EOF"},
      {"{\"a\":", "error: unexpected EOF"},
      {"[1 2]", "error: invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    auto r = base::json::parse_first(c.in);
    // Folds success and failure into one string, so that a row needs a single expected text for
    // both.
    EXPECT_EQ(r.ok() ? base::json::marshal(*r) : "error: " + r.error().text(), c.want) << c.in;
  }
  // Callers can recognise the end of input with base::is and need not compare the message.
  EXPECT_TRUE(base::is(base::json::parse_first("").error(), base::json::kEndOfInput));
}

// A member read as a text or an integer: none for what is not there in that type, never a throw.
TEST(JsonMember, AMemberOfAnotherTypeIsAbsent) {
  struct Case {
    std::string in;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  };
  // 9223372036854775807 is the largest signed 64-bit integer and is returned; 18446744073709551615
  // parses as an unsigned integer but does not fit, so it is absent. 1e2 is absent because its
  // exponent makes it a float. The row with "K" shows that the lookup is exact, unlike the
  // matching of record keys, and the nested row that inner objects are not searched.
  const Case cases[] = {
      {R"({"k":"v"})", "v", std::nullopt},
      {R"({"k":42})", std::nullopt, 42},
      {R"({"k":-7})", std::nullopt, -7},
      {R"({"k":9223372036854775807})", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {R"({"k":18446744073709551615})", std::nullopt, std::nullopt},
      {R"({"k":1.5})", std::nullopt, std::nullopt},
      {R"({"k":1e2})", std::nullopt, std::nullopt},
      {R"({"k":true})", std::nullopt, std::nullopt},
      {R"({"k":null})", std::nullopt, std::nullopt},
      {R"({"k":["v"]})", std::nullopt, std::nullopt},
      {R"({"k":{"k":"v"}})", std::nullopt, std::nullopt},
      {R"({"K":"v"})", std::nullopt, std::nullopt},
      {R"(["k"])", std::nullopt, std::nullopt},
      {R"([null])", std::nullopt, std::nullopt},
      {R"("k")", std::nullopt, std::nullopt},
      {"3", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(base::json::text_member(*v, "k"), c.text) << c.in;
    EXPECT_EQ(base::json::int_member(*v, "k"), c.integer) << c.in;
  }
}

TEST(JsonCodec, EncodesRecordsInFieldOrder) {
  Item it;
  it.Title = "<b>";
  it.Count = 7;
  it.Ratio = 3.0;
  // std::map keeps its keys sorted, so "a" is written before "z" whatever the order here. Only
  // record fields follow the order of their declaration.
  it.Attrs = {{"z", 1}, {"a", 2}};
  it.In.X = 9;
  EXPECT_EQ(base::json::encode(it),
            R"({"title":"\u003cb\u003e","count":7,"small":0,"on":false,"ratio":3,"tags":[],)"
            R"("attrs":{"a":2,"z":1},"note":null,"in":{"x":9},"any":null})");
  EXPECT_EQ(base::json::marshal(it), base::json::encode(it));
  EXPECT_EQ(base::json::encode(std::vector<Item>{}), "[]");
  EXPECT_EQ(base::json::encode(std::vector<Inner>{{1}, {2}}), R"([{"x":1},{"x":2}])");
  EXPECT_EQ(base::json::to_value(12.5), Value(12.5));
  // A whole double below 1e15 in magnitude becomes an integer Value; at 1e15 it stays a float, as
  // the next line checks.
  EXPECT_TRUE(base::json::to_value(4.0).is_number_integer());
  EXPECT_TRUE(base::json::to_value(1e15).is_number_float());
}

TEST(JsonCodec, OmitEmptyAndNullEmpty) {
  // Only three keys are left: r because records are never empty, and nl and nm because nullempty
  // writes null where omitempty would drop the key.
  EXPECT_EQ(base::json::encode(Sparse{}), R"({"r":{"x":0},"nl":null,"nm":null})");

  Sparse full;
  full.S = "s";
  full.I = -1;
  full.B = true;
  full.D = 0.5;
  full.L = {1};
  full.M = {{"k", 2}};
  full.O = 0;  // a present optional is not empty, even holding zero
  // For a Value, empty means null and nothing else, so an empty list held in it is still written
  // as [].
  full.V = Value::array();
  full.NL = {3};
  full.NM = {{"n", 4}};
  EXPECT_EQ(base::json::encode(full),
            R"({"s":"s","i":-1,"b":true,"d":0.5,"l":[1],"m":{"k":2},"o":0,"v":[],)"
            R"("r":{"x":0},"nl":[3],"nm":{"n":4}})");
}

TEST(JsonCodec, DecodeKeyMatchingNullAndUnknownKeys) {
  // The fields are filled beforehand so that a field left alone, one emptied and one overwritten
  // can be told apart after decoding.
  Item it;
  it.Title = "kept";
  it.Count = 5;
  it.Tags = {"old"};
  it.Note = "old";
  it.Attrs = {{"keep", 1}};
  auto err = base::json::decode(
      R"({"COUNT":6,"tiTle":null,"tags":null,"note":null,"unknown":{"deep":[1]},"attrs":{"new":2},)"
      R"("in":{"X":3},"any":{"a":[1]}})",
      it);
  ASSERT_TRUE(err.nil()) << err.text();
  EXPECT_EQ(it.Count, 6);
  EXPECT_EQ(it.Title, "kept");     // null leaves a scalar
  EXPECT_TRUE(it.Tags.empty());    // and empties a list
  EXPECT_FALSE(it.Note.has_value());
  // Decoding merges an object into the map that is already there: keep stays and new is added. A
  // list, by contrast, is replaced as a whole.
  EXPECT_EQ(it.Attrs, (std::map<std::string, std::int64_t>{{"keep", 1}, {"new", 2}}));
  EXPECT_EQ(it.In.X, 3);
  EXPECT_EQ(base::json::marshal(it.Any), R"({"a":[1]})");

  // An exact key wins over a case-insensitive one; otherwise the first field that folds equal.
  Cased c;
  // "NAME" comes first in the text and would also match the field "name" if case were ignored. It
  // reaches Upper because read_record tries all keys for an exact match before it tries any
  // without regard to case.
  ASSERT_TRUE(base::json::decode(R"({"NAME":"u","name":"l"})", c).nil());
  EXPECT_EQ(c.Lower, "l");
  EXPECT_EQ(c.Upper, "u");
  Cased d;
  ASSERT_TRUE(base::json::decode(R"({"Name":"x"})", d).nil());
  EXPECT_EQ(d.Lower, "x");
  EXPECT_EQ(d.Upper, "");
}

TEST(JsonCodec, TypeErrorsNameFieldAndTypes) {
  struct Case {
    std::string in, want;
  };
  // In list errors the path ends at the list's key, without an index, and the type is that of the
  // element: a 2 in tags is reported as type string. Map errors do add the key, as in
  // Item.attrs.k. The number is shown as written from its parsed value, so 1e2 appears as 100.
  // 9223372036854775808 is one more than int64 holds. With no key entered yet, the text says
  // "value" instead of a field.
  const Case cases[] = {
      {R"({"title":1})", "json: cannot unmarshal number 1 into field Item.title of type string"},
      {R"({"title":true})", "json: cannot unmarshal bool into field Item.title of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Item.count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100 into field Item.count of type int64"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field Item.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Item.count of type int64"},
      {R"({"small":3000000000})",
       "json: cannot unmarshal number 3000000000 into field Item.small of type int32"},
      {R"({"on":"true"})", "json: cannot unmarshal string into field Item.on of type bool"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field Item.ratio of type float64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Item.tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number 2 into field Item.tags of type string"},
      {R"({"attrs":{"k":"v"}})", "json: cannot unmarshal string into field Item.attrs.k of type int64"},
      {R"({"attrs":[]})", "json: cannot unmarshal array into field Item.attrs of type map[string]int64"},
      {R"({"note":5})", "json: cannot unmarshal number 5 into field Item.note of type string"},
      {R"({"in":[]})", "json: cannot unmarshal array into field Item.in of type Inner"},
      {R"({"in":{"x":"1"}})", "json: cannot unmarshal string into field Inner.x of type int64"},
      {R"([])", "json: cannot unmarshal array into value of type Item"},
      {R"("x")", "json: cannot unmarshal string into value of type Item"},
  };
  for (const auto& c : cases) {
    Item it;
    auto err = base::json::decode(c.in, it);
    EXPECT_EQ(err.text(), c.want) << c.in;
  }
  // Decoding goes on past a bad key; the first error is the one returned.
  Item it;
  // Both count and small fail, but DecodeState keeps only the first error. The title after them is
  // still stored, so a caller that gets an error may hold a partly filled record.
  auto err = base::json::decode(R"({"count":"x","small":"y","title":"t"})", it);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into field Item.count of type int64");
  EXPECT_EQ(it.Title, "t");

  // The 9 must be gone afterwards: read builds a new list and moves it over the old one.
  std::vector<int> v{9};
  EXPECT_EQ(base::json::from_value(parsed(R"([1,-1])"), v).text(), "<nil>");
  EXPECT_EQ(v, (std::vector<int>{1, -1}));
  std::uint8_t small = 0;
  // A single uint8 is an ordinary integer field with the range 0 to 255; only a list of bytes is
  // refused, at compile time.
  EXPECT_EQ(base::json::from_value(Value(-1), small).text(),
            "json: cannot unmarshal number -1 into value of type uint8");
}

TEST(JsonCodec, WholeTextVersusFirstValue) {
  Inner in;
  // decode parses the whole text before it touches the record, so a syntax error, even one after a
  // complete value, leaves X at 0.
  EXPECT_EQ(base::json::decode(R"({"x":1} {"x":2})", in).text(),
            "invalid character '{' after top-level value");
  EXPECT_EQ(in.X, 0);
  ASSERT_TRUE(base::json::decode_first(R"({"x":1} {"x":2})", in).nil());
  EXPECT_EQ(in.X, 1);
  EXPECT_TRUE(base::is(base::json::decode_first("", in), base::json::kEndOfInput));
  EXPECT_EQ(base::json::decode("", in).text(), "unexpected end of JSON input");
}

TEST(JsonCodec, RoundTrip) {
  Item it;
  it.Title = "标题 <&> \u2028";
  it.Count = std::numeric_limits<std::int64_t>::min();
  it.Small = -3;
  it.On = true;
  it.Ratio = 0.1;
  it.Tags = {"", "b"};
  it.Attrs = {{"k", 1}};
  // A present but empty string is written as "" and an absent one as null, so the two must stay
  // distinct after decoding.
  it.Note = "";
  it.In.X = 2;
  it.Any = parsed(R"({"n":[1.5,"s",null]})");
  std::string text = base::json::encode(it);
  Item back;
  ASSERT_TRUE(base::json::decode(text, back).nil());
  // Comparing the encoded texts covers all fields at once, without the records needing an
  // operator==.
  EXPECT_EQ(base::json::encode(back), text);
  EXPECT_EQ(back.Title, it.Title);
  EXPECT_EQ(back.Ratio, 0.1);
  EXPECT_EQ(back.Note, std::optional<std::string>(""));
}

TEST(JsonEnum, NamesAreDeclaredAtTheTypeAndCheckedAtCompileTime) {
  static_assert(base::json::name_of(Mood::Gone) == "gone.away");
  static_assert(base::json::from_name<Mood>("busy") == Mood::Busy);
  static_assert(!base::json::from_name<Mood>("Busy"));
  static_assert(!base::json::from_name<Tone>("shout"), "from_name applies no fallback");
  using Pair = std::pair<Mood, std::string_view>;
  static_assert(base::json::enum_names<Mood>("Mood", {Pair{Mood::Calm, "a"}, Pair{Mood::Busy, "b"}}).distinct());
  // One value under two names, and on the next line two values under one name. distinct is called
  // directly here, because going through enum_table would turn a clash into a compile error.
  static_assert(!base::json::enum_names<Mood>("Mood", {Pair{Mood::Calm, "a"}, Pair{Mood::Calm, "b"}}).distinct());
  static_assert(!base::json::enum_names<Mood>("Mood", {Pair{Mood::Calm, "a"}, Pair{Mood::Busy, "a"}}).distinct());
  // A value the table lacks has no name and is written as its number.
  EXPECT_EQ(base::json::name_of(static_cast<Mood>(7)), "");
  // The fallback plays no part in writing: Tone has one, yet 3, which is neither 1 nor 5, comes
  // out as a bare number. Reading that number back would be a type error.
  EXPECT_EQ(base::json::marshal(base::json::to_value(static_cast<Tone>(3))), "3");
}

TEST(JsonEnum, EncodesNamesAndDecodesOnlyThem) {
  Moods m;
  m.One = Mood::Gone;
  m.List = {Mood::Busy, Mood::Calm};
  m.ByName = {{"k", Mood::Busy}};
  m.Maybe = Mood::Calm;
  const std::string text = base::json::encode(m);
  EXPECT_EQ(text, R"({"one":"gone.away","voice":"loud","list":["busy","calm"],"byName":{"k":"busy"},"maybe":"calm"})");
  Moods back;
  ASSERT_TRUE(base::json::decode(text, back).nil());
  EXPECT_EQ(base::json::encode(back), text);

  // The defaults of one and voice equal those of Moods, so a row that leaves them out also checks
  // that decoding did not touch these fields.
  struct Case {
    std::string in, want;
    Mood one = Mood::Calm;
    Tone voice = Tone::Loud;
  };
  const Case cases[] = {
      {R"({"one":"busy","voice":"plain"})", "<nil>", Mood::Busy, Tone::Plain},
      {R"({"one":null,"voice":null})", "<nil>"},                                 // null leaves the field as it was
      {R"({"one":"Busy"})", R"(json: unknown Mood "Busy" in field Moods.one)"},  // names match exactly
      {R"({"one":""})", R"(json: unknown Mood "" in field Moods.one)"},
      {R"({"one":"x<y\"z"})", R"(json: unknown Mood "x\u003cy\"z" in field Moods.one)"},
      {R"({"one":1})", "json: cannot unmarshal number 1 into field Moods.one of type string"},
      {R"({"one":["busy"]})", "json: cannot unmarshal array into field Moods.one of type string"},
      {R"({"list":["busy","nope"]})", R"(json: unknown Mood "nope" in field Moods.list)"},
      {R"({"byName":{"k":"nope"}})", R"(json: unknown Mood "nope" in field Moods.byName.k)"},
      {R"({"maybe":"nope"})", R"(json: unknown Mood "nope" in field Moods.maybe)"},
      // The fallback takes any other string, but not another JSON type.
      {R"({"voice":"shout"})", "<nil>", Mood::Calm, Tone::Plain},
      {R"({"voice":"LOUD"})", "<nil>", Mood::Calm, Tone::Plain},
      {R"({"voice":5})", "json: cannot unmarshal number 5 into field Moods.voice of type string"},
      // Decoding goes on past an unknown name; the first error is the one returned.
      {R"({"one":"nope","voice":"plain","list":["x"]})", R"(json: unknown Mood "nope" in field Moods.one)", Mood::Calm,
       Tone::Plain},
  };
  for (const auto& c : cases) {
    Moods got;
    EXPECT_EQ(base::json::decode(c.in, got).text(), c.want) << c.in;
    // Checked after failed decodes too: an unknown name must leave the field at its old value.
    EXPECT_EQ(got.One, c.one) << c.in;
    EXPECT_EQ(got.Voice, c.voice) << c.in;
  }

  Mood top = Mood::Busy;
  EXPECT_EQ(base::json::decode(R"("calm")", top).text(), "<nil>");
  EXPECT_EQ(top, Mood::Calm);
  // An enum at the top has no key leading to it, so the error ends without the "in field" part,
  // and top keeps the Calm read before.
  EXPECT_EQ(base::json::decode(R"("stormy")", top).text(), R"(json: unknown Mood "stormy")");
  EXPECT_EQ(top, Mood::Calm);
  // A long name is shown cut at a character boundary.
  const std::string long_name = std::string(63, 'a') + "名字";
  // The name has 63 one-byte letters and then a three-byte character in bytes 64 to 66. A cut at
  // 64 bytes would split that character, so it is dropped whole and the ellipsis follows the 63
  // letters.
  EXPECT_EQ(base::json::decode(base::json::marshal(Value(long_name)), top).text(),
            "json: unknown Mood \"" + std::string(63, 'a') + "…\"");
}

}  // namespace
