// The speaking hint of each line type, the one place these sentences are defined.
#include <array>
#include <utility>

#include "script/writer.h"

namespace script {

const base::Error ErrSkipReply = base::sentinel("skip reply");
const base::Error ErrNotOffered = base::sentinel("script: not offered by this writer");

// The match is exact, so a type with stray blanks gets the empty string, just like an unknown one.
// No hint in the table is empty.
std::string DeliveryHint(std::string_view lineType) {
  // The size must follow the entries: one too many fails to compile, one too few leaves a pair of
  // empty views at the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kHints = {{
      {"开场", "本段是开场：兴奋热情地打招呼，音调上扬，节奏明快，语速偏快。"},
      {"留人", "本段是留人：语气关切、有共鸣，像在替观众说出心里话，稍微放慢。"},
      {"卖点", "本段讲卖点：自信笃定、有说服力，关键词加重，节奏紧凑。"},
      {"场景", "本段是场景描绘：温暖、有画面感，语速稍缓，带一点笑意。"},
      {"背书", "本段是信任背书：沉稳可信、安抚人心，语速平稳。"},
      {"价格", "本段报价格：惊喜、兴奋，数字加重并略微拖长。"},
      {"逼单", "本段是逼单：急促有力、紧迫感强，音量更大、语速更快，像倒计时催单。"},
      {"互动", "本段是互动：亲切活泼，像和粉丝聊天，句尾上扬。"},
      {"过渡", "本段是过渡：轻快自然，承上启下。"},
      {"收尾", "本段是收尾：真诚感谢，温暖收束，语速放缓。"},
  }};
  for (const auto& [type, hint] : kHints) {
    if (type == lineType) return std::string(hint);
  }
  return {};
}

}  // namespace script
