/*
 * Pins the JSON form of the records with exact strings, so a renamed, reordered or dropped key
 * fails here before it reaches clients of the API. The first test encodes one filled value of each
 * record it covers, then sends that text through reencoded and expects the same text again. The
 * other two cover empty and null input, number formatting, and how enum names are read, including
 * which unknown names are refused. The tests share no state, so they can run in any order.
 */
#include "types/types.h"

#include <gtest/gtest.h>

namespace {

using base::json::decode;
using base::json::encode;

// Decodes text into a fresh T and encodes it again.
template <class T>
std::string reencoded(const std::string& text) {
  // A new value holds only member defaults, so a key that decode fails to read shows up as a
  // difference in the text returned. The check on err does not stop the function: encode still
  // runs and the caller's comparison fails as well.
  T v;
  auto err = decode(text, v);
  EXPECT_TRUE(err.nil()) << err.text();
  return encode(v);
}

TEST(Types, EveryRecordWritesItsKeysInOrderAndReadsBack) {
  // These initialisers go by position, so a field added in the middle of a record shifts the
  // values after it.
  types::Product p{"p1", "T", "SP", "9.9", "N", "http://i"};
  types::ScriptRule r{"r1", "Host", "tpl", true, "vox", "hype", "st",
                      "seller", "female", "youth", "cat", "grp"};
  types::ClonedVoice v{"v1", "Me", "vid", "tm", "cloud", 12.5, "n", "2024-01-02T03:04:05Z"};
  types::ScriptLine l{"开场", "大家好"};
  types::RoomProduct rp{"p1", 2, true};
  types::RoomScriptLine rl{"line1", "p1", 3, "卖点", "好"};
  types::Room room{"room1", "R", "c", "acct", 1700000000000, "th", "focus", {"r1", "r2"}, 11, 12};
  types::LiveSession s{"sess1", "room1", "r1", 100, 200, "failed", "程序异常退出", "pc", "dev", 7};
  // InsertID is not given and stays empty, which is why the expected text has no insertId key.
  types::InteractionEvent e{types::InteractionKind::Pause, "hi", "u", "douyin", "chat"};
  // Bytes is filled to show that it stays out of the JSON. The decoded copy loses it, yet encodes
  // to the same text.
  types::AudioRef a{"t", "/c/a.mp3", "\x01\x02"};

  struct Case {
    std::string got, want, back;
  };
  const Case cases[] = {
      {encode(p), R"({"id":"p1","title":"T","sellingPoints":"SP","price":"9.9","notes":"N","image":"http://i"})",
       reencoded<types::Product>(encode(p))},
      {encode(r),
       R"({"id":"r1","name":"Host","template":"tpl","enabled":true,"voice":"vox","ttsPreset":"hype",)"
       R"("ttsStyle":"st","kind":"seller","gender":"female","age":"youth","category":"cat","group":"grp"})",
       reencoded<types::ScriptRule>(encode(r))},
      {encode(v),
       R"({"id":"v1","name":"Me","voiceId":"vid","targetModel":"tm","provider":"cloud",)"
       R"("sampleSeconds":12.5,"note":"n","createdAt":"2024-01-02T03:04:05Z"})",
       reencoded<types::ClonedVoice>(encode(v))},
      {encode(l), R"({"type":"开场","text":"大家好"})", reencoded<types::ScriptLine>(encode(l))},
      {encode(rp), R"({"productId":"p1","position":2,"isFocus":true})",
       reencoded<types::RoomProduct>(encode(rp))},
      {encode(rl), R"({"id":"line1","productId":"p1","position":3,"type":"卖点","text":"好"})",
       reencoded<types::RoomScriptLine>(encode(rl))},
      {encode(room),
       R"({"id":"room1","name":"R","category":"c","douyinAccount":"acct","plannedAt":1700000000000,)"
       R"("theme":"th","loopMode":"focus","hostIds":["r1","r2"],"createdAt":11,"updatedAt":12})",
       reencoded<types::Room>(encode(room))},
      {encode(s),
       R"({"id":"sess1","roomId":"room1","hostId":"r1","startedAt":100,"endedAt":200,"status":"failed",)"
       R"("failReason":"程序异常退出","output":"pc","deviceId":"dev","sentences":7})",
       reencoded<types::LiveSession>(encode(s))},
      {encode(e), R"({"kind":"pause","text":"hi","user":"u","source":"douyin","event":"chat"})",
       reencoded<types::InteractionEvent>(encode(e))},
      {encode(a), R"({"text":"t","path":"/c/a.mp3"})", reencoded<types::AudioRef>(encode(a))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.back, c.want);
  }
}

TEST(Types, EdgeCases) {
  // An empty host list is [] whether the room was made here or read with null or no key.
  EXPECT_EQ(base::json::to_value(types::Room{})["hostIds"], base::json::Value::array());
  types::Room read;
  // Filled beforehand so that null has to clear the list; if decode merely skipped null, "stale"
  // would remain.
  read.HostIDs = {"stale"};
  ASSERT_TRUE(decode(R"({"hostIds":null})", read).nil());
  EXPECT_EQ(base::json::marshal(base::json::to_value(read)["hostIds"]), "[]");

  EXPECT_EQ(encode(types::InteractionEvent{types::InteractionKind::Normal, "你好", "", "", ""}),
            R"({"kind":"normal","text":"你好"})");
  // Bytes of 0xff are not valid UTF-8, and none may appear in the output. Text and Path are
  // written though empty, as neither is omitempty.
  EXPECT_EQ(encode(types::AudioRef{"", "", std::string(1000, '\xff')}), R"({"text":"","path":""})");

  types::ClonedVoice whole;
  whole.SampleSeconds = 30;
  // The comma in the searched text ends the number, so 30.0 would not match.
  EXPECT_NE(encode(whole).find(R"("sampleSeconds":30,)"), std::string::npos);
  types::ClonedVoice half;
  ASSERT_TRUE(decode(R"({"sampleSeconds":12.5})", half).nil());
  EXPECT_EQ(half.SampleSeconds, 12.5);
}

// Callers may send any kind: only "pause" is one, everything else is taken as normal. The loop's
// state has no such leeway.
TEST(Types, KindsAndStatesReadFromText) {
  struct Case {
    std::string in;
    types::InteractionKind want;
    std::string err;
  };
  const Case cases[] = {
      {R"({"kind":"pause"})", types::InteractionKind::Pause, "<nil>"},
      {R"({"kind":"normal"})", types::InteractionKind::Normal, "<nil>"},
      {R"({"text":"no kind"})", types::InteractionKind::Normal, "<nil>"},
      {R"({"kind":""})", types::InteractionKind::Normal, "<nil>"},
      {R"({"kind":"Pause"})", types::InteractionKind::Normal, "<nil>"},
      {R"({"kind":"shout"})", types::InteractionKind::Normal, "<nil>"},
      {R"({"kind":2})", types::InteractionKind::Normal,
       "json: cannot unmarshal number 2 into field InteractionEvent.kind of type string"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so Normal in the failing number case is the member's default and
    // not left from an earlier case.
    types::InteractionEvent ev;
    EXPECT_EQ(decode(c.in, ev).text(), c.err) << c.in;
    EXPECT_EQ(ev.Kind, c.want) << c.in;
  }
  // Starts at a state other than the one read, so the change must come from decode.
  types::LoopState st = types::LoopState::Running;
  EXPECT_EQ(decode(R"("stopping")", st).text(), "<nil>");
  EXPECT_EQ(st, types::LoopState::Stopping);
  // LoopState names no fallback value, unlike InteractionKind, so an unknown name is an error and
  // st keeps Stopping from the decode before.
  EXPECT_EQ(decode(R"("paused")", st).text(), R"(json: unknown LoopState "paused")");
  EXPECT_EQ(st, types::LoopState::Stopping);
}

}  // namespace
