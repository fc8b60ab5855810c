/*
 * Holds the preset catalogue, the voice lists and the model rules to literal copies written out
 * here. Two tests cover presets: texts, order and JSON form first, then lookup by id. Two cover
 * voices: the lists, then a table that puts each model spelling through the functions that
 * recognise, fall back and normalise. Whole structs are compared, so an edit to a catalogue text
 * has to be repeated here.
 */
#include "tts/presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tts {
namespace {

TEST(Presets, MatchTheCatalogueInOrder) {
  const std::vector<Preset> want = {
      {"hype", "情绪高涨 · 标准带货（推荐）",
       "语速偏快、音调偏高、句尾上扬，重音在价格/福利/小黄车，有节奏感和紧迫感。",
       "你是抖音电商直播间情绪高涨的带货主播：口语化、有现场感，语速偏快、音调偏高、句尾上扬，重音落在价格、福利和'点小黄车'上，带着明显的节奏感和紧迫感，像在和直播间的老朋友聊天。"},
      {"sprint", "头部主播 · 冲刺吼麦", "极其兴奋、略带沙哑，字字冲刺，数字和号召要吼出来，带急促换气感。",
       "模仿抖音头部带货主播的现场状态：极其兴奋、略带沙哑的激情，语速很快但字字清晰，每句话都像在冲刺，数字和行动号召要吼出来，中间有急促的换气感，充满现场感。"},
      {"warm", "热情亲切 · 邻家主播", "热情但不吵，抑扬顿挫，像熟人推荐好东西。",
       "热情洋溢、抑扬顿挫的带货主播语气：笑着说话，语速适中偏快，句与句之间有明显的起伏和停顿，像邻家姐姐在给老顾客推荐自己用过的好东西，亲切、自然、有感染力。"},
      {"pro", "沉稳专业 · 讲解型", "语速适中、吐字清晰、有权威感，适合家电/数码/功效型商品。",
       "你是专业、沉稳的电商直播讲解员：语速适中、吐字清晰、语调稳定有分量，讲参数和功效时放慢并加重，讲价格和福利时稍微加快并上扬，整体可信、有权威感，不浮夸。"},
      {"gentle", "温柔种草 · 治愈系", "轻柔、放松、略带气声，适合美妆/护肤/家居/母婴。",
       "你是温柔治愈的种草主播：声音轻柔放松、略带气声，语速偏慢但不拖沓，语调起伏柔和，讲到使用感受时像在分享私房心得，讲到福利时轻轻加一点兴奋感，让人听着舒服、想下单。"},
      {"funny", "幽默段子手 · 活跃气氛", "轻松搞笑、语气夸张、反差感强，适合零食/日用/低客单。",
       "你是幽默风趣的段子手主播：语气轻松、略带夸张和反差，爱用上扬的反问和拖长音，吐槽自己、调侃产品的实在，笑点和重音落在数字、对比和'这谁顶得住'式的句子上，气氛热闹不尬。"},
  };
  std::vector<Preset> got = Presets();
  ASSERT_EQ(got.size(), want.size());
  // The size assertion above stops the test first, so got[i] stays within range. Equality covers
  // all four strings, and the index names the entry that differs.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "preset " << i;

  // A copy: changing it leaves the catalogue alone.
  got[0].Instruction = "changed";
  EXPECT_EQ(Presets()[0], want[0]);

  // The exact string fixes both the key names and their order, which come from json_fields: the
  // member ID is written as "id".
  EXPECT_EQ(base::json::encode(Preset{"a", "b", "c", "d"}),
            R"({"id":"a","name":"b","desc":"c","instruction":"d"})");
  EXPECT_EQ(base::json::encode(Voice{"x", "y"}), R"({"id":"x","label":"y"})");
}

TEST(Presets, LookupAndBaseInstruction) {
  // Taken by position, so the check of "" below also ties the default to the first entry.
  const std::string hype = Presets()[0].Instruction;
  struct Case {
    std::string id;
    bool found;
    std::string wantID;
  };
  // Ids match exactly, so "Hype" and " pro" miss, whereas model names are trimmed and lower-cased.
  // Only "" stands in for another id.
  for (const Case& c : std::vector<Case>{{"", true, "hype"},
                                         {"hype", true, "hype"},
                                         {"Hype", false, ""},
                                         {"funny", true, "funny"},
                                         {" pro", false, ""},
                                         {"custom", false, ""}}) {
    auto [p, found] = PresetByID(c.id);
    EXPECT_EQ(found, c.found) << c.id;
    EXPECT_EQ(p.ID, c.wantID) << c.id;
    // A miss has to leave every field empty, so a caller that overlooks the flag gets no stray
    // instruction.
    if (!found) {
      EXPECT_EQ(p, Preset{}) << c.id;
    }
  }
  EXPECT_EQ(BaseInstruction("custom", "我的风格"), "我的风格");
  // The custom text loses here because "" counts as "hype"; to have it used, a caller passes an id
  // that names no preset.
  EXPECT_EQ(BaseInstruction("", "我的风格"), hype);
  EXPECT_EQ(BaseInstruction("pro", ""), PresetByID("pro").first.Instruction);
  // An unknown id does not fall back to the default preset: with no custom text the result is
  // empty.
  EXPECT_EQ(BaseInstruction("Hype", ""), "");
}

TEST(Voices, ListsMatchTheCatalogue) {
  const std::vector<Voice> cosy = {{"longanhuan", "龙安欢 · 女声 欢脱元气（推荐）"}, {"longanyang", "龙安洋 · 男声 阳光"}};
  const std::vector<Voice> qwen = {
      {"Cherry", "Cherry · 女声 阳光亲切"}, {"Serena", "Serena · 女声 温柔知性"}, {"Vivian", "Vivian · 女声"},
      {"Momo", "Momo · 女声"},              {"Maia", "Maia · 女声"},              {"Bella", "Bella · 女声"},
      {"Nova", "Nova · 女声"},              {"Ethan", "Ethan · 男声 阳光"},       {"Nofish", "Nofish · 男声 设计师感"},
      {"Elias", "Elias · 男声 讲师感"},     {"Aiden", "Aiden · 男声"},            {"Dylan", "Dylan · 男声 北京话"},
      {"Jada", "Jada · 女声 上海话"},       {"Sunny", "Sunny · 女声 四川话"},     {"Eric", "Eric · 男声 四川话"},
      {"Li", "Li · 男声 南京话"},           {"Marcus", "Marcus · 男声 陕西话"},   {"Peter", "Peter · 男声 天津话"},
      {"Roy", "Roy · 男声 闽南话"},         {"Rocky", "Rocky · 男声 粤语"},       {"Kiki", "Kiki · 女声 粤语"},
  };
  EXPECT_EQ(cosyV3PlusVoices(), cosy);
  EXPECT_EQ(qwenAudioVoices(), qwen);
  for (const Voice& v : qwen) {
    // The separator is " · " with U+00B7 (bytes C2 B7).
    EXPECT_NE(v.Label.find(v.ID + " \xC2\xB7 "), std::string::npos) << v.ID;
  }
}

TEST(Voices, ModelRules) {
  // systemCount and recognised are the strict answer of systemVoices; forModelCount is the answer
  // after the fallback. For "cosyvoice-v3-flash" the strict list has 0 voices and the fallback
  // gives 2.
  struct Case {
    std::string model;
    std::size_t systemCount;
    bool recognised;
    std::size_t forModelCount;
    bool hasSystem;
    std::string defaultVoice;
    std::string norm;
  };
  for (const Case& c : std::vector<Case>{
           {"", 2, true, 2, true, "longanhuan", "cosyvoice-v3-plus"},
           {"   ", 2, true, 2, true, "longanhuan", "cosyvoice-v3-plus"},
           {"cosyvoice-v3-plus", 2, true, 2, true, "longanhuan", "cosyvoice-v3-plus"},
           {" CosyVoice-V3-Plus ", 2, true, 2, true, "longanhuan", "cosyvoice-v3-plus"},
           {"  Qwen-Audio-Latest  ", 21, true, 21, true, "Cherry", "qwen-audio-latest"},
           {"cosyvoice-v3.5-flash", 0, true, 0, false, "longanhuan", "cosyvoice-v3.5-flash"},
           {"cosyvoice-v3-flash", 0, false, 2, true, "longanhuan", "cosyvoice-v3-flash"},
           {"qwen-tts", 0, false, 2, true, "longanhuan", "qwen-tts"},
       }) {
    SystemVoices sv = systemVoices(c.model);
    // An assertion rather than an expectation, since the next line dereferences the pointer.
    ASSERT_NE(sv.voices, nullptr);
    EXPECT_EQ(sv.voices->size(), c.systemCount) << c.model;
    EXPECT_EQ(sv.recognised, c.recognised) << c.model;
    EXPECT_EQ(VoicesForModel(c.model).size(), c.forModelCount) << c.model;
    // An empty list alone does not make this false: "qwen-tts" has 0 voices but is unrecognised,
    // so it gets true, while the recognised "cosyvoice-v3.5-flash" gets false.
    EXPECT_EQ(HasSystemVoices(c.model), c.hasSystem) << c.model;
    EXPECT_EQ(defaultVoiceFor(c.model), c.defaultVoice) << c.model;
    EXPECT_EQ(normModel(c.model), c.norm) << c.model;
  }
  // Addresses are compared: the fallback must hand out the shared list itself, not an equal copy.
  EXPECT_EQ(&VoicesForModel("unknown-model"), &cosyV3PlusVoices());
  // The family checks have to normalise by themselves, as the leading space and the capitals show.
  EXPECT_TRUE(isCosyV35(" COSYVOICE-V3.5-plus"));
  EXPECT_FALSE(isQwenAudio("qwen-tts"));
}

}  // namespace
}  // namespace tts
