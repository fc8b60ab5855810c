/*
 * Holds the built-in speaking styles and the system voice lists, and answers which of them apply
 * to a preset id or a model name. Model questions run through normModel, so case and outer spaces
 * do not matter, and systemVoices makes the decision that the list and availability queries build
 * on. The tables are function-local statics, so references and pointers to them stay valid after
 * the call.
 */
#include "tts/presets.h"

#include "base/text.h"

namespace tts {

namespace {

const std::vector<Preset>& presetTable() {
  static const std::vector<Preset> table = {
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
  return table;
}

// Gives SystemVoices a real empty list to point at, so callers can dereference voices without a
// null check.
const std::vector<Voice>& noVoices() {
  static const std::vector<Voice> none;
  return none;
}

}  // namespace

std::vector<Preset> Presets() { return presetTable(); }

std::pair<Preset, bool> PresetByID(std::string_view id) {
  // An empty id means the "hype" entry, which therefore has to stay in the table. Other ids must
  // match exactly; an unknown one yields an empty Preset and false.
  if (id.empty()) id = "hype";
  for (const Preset& p : presetTable()) {
    if (p.ID == id) return {p, true};
  }
  return {Preset{}, false};
}

std::string BaseInstruction(std::string_view presetID, std::string_view custom) {
  auto [p, found] = PresetByID(presetID);
  // A known preset wins over custom. As an empty id resolves to "hype", custom is used only for a
  // non-empty unknown id.
  if (found) return p.Instruction;
  return std::string(custom);
}

const std::vector<Voice>& cosyV3PlusVoices() {
  static const std::vector<Voice> voices = {
      {"longanhuan", "龙安欢 · 女声 欢脱元气（推荐）"},
      {"longanyang", "龙安洋 · 男声 阳光"},
  };
  return voices;
}

const std::vector<Voice>& qwenAudioVoices() {
  static const std::vector<Voice> voices = {
      {"Cherry", "Cherry · 女声 阳光亲切"}, {"Serena", "Serena · 女声 温柔知性"},
      {"Vivian", "Vivian · 女声"},          {"Momo", "Momo · 女声"},
      {"Maia", "Maia · 女声"},              {"Bella", "Bella · 女声"},
      {"Nova", "Nova · 女声"},              {"Ethan", "Ethan · 男声 阳光"},
      {"Nofish", "Nofish · 男声 设计师感"}, {"Elias", "Elias · 男声 讲师感"},
      {"Aiden", "Aiden · 男声"},            {"Dylan", "Dylan · 男声 北京话"},
      {"Jada", "Jada · 女声 上海话"},       {"Sunny", "Sunny · 女声 四川话"},
      {"Eric", "Eric · 男声 四川话"},       {"Li", "Li · 男声 南京话"},
      {"Marcus", "Marcus · 男声 陕西话"},   {"Peter", "Peter · 男声 天津话"},
      {"Roy", "Roy · 男声 闽南话"},         {"Rocky", "Rocky · 男声 粤语"},
      {"Kiki", "Kiki · 女声 粤语"},
  };
  return voices;
}

std::string normModel(std::string_view model) {
  std::string m = base::to_lower_ascii(base::trim_space(model));
  if (m.empty()) return "cosyvoice-v3-plus";
  return m;
}

bool isCosyV35(std::string_view model) { return normModel(model).starts_with("cosyvoice-v3.5"); }

bool isQwenAudio(std::string_view model) { return normModel(model).starts_with("qwen-audio"); }

std::string defaultVoiceFor(std::string_view model) {
  // Both names must remain in their voice lists above.
  return isQwenAudio(model) ? "Cherry" : "longanhuan";
}

SystemVoices systemVoices(std::string_view model) {
  if (isCosyV35(model)) return {&noVoices(), true};
  if (isQwenAudio(model)) return {&qwenAudioVoices(), true};
  // An exact match, unlike the prefix tests before it: "cosyvoice-v3-plus-x" is not recognised.
  if (normModel(model) == "cosyvoice-v3-plus") return {&cosyV3PlusVoices(), true};
  return {&noVoices(), false};
}

const std::vector<Voice>& VoicesForModel(std::string_view model) {
  SystemVoices sv = systemVoices(model);
  // An unrecognised model is offered the cosyvoice-v3-plus list, a v3.5 model an empty one.
  return sv.recognised ? *sv.voices : cosyV3PlusVoices();
}

bool HasSystemVoices(std::string_view model) {
  SystemVoices sv = systemVoices(model);
  // False just for recognised models with an empty list, so "other-model" gives true.
  return !(sv.recognised && sv.voices->empty());
}

}  // namespace tts
