// The words of the end reasons: one table, which the page's record shows word for word (a web
// unit test reads this table and holds the page's equal to it).
#include <string_view>
#include <utility>

#include "liveloop/loop.h"

namespace liveloop {

namespace {

// By the reasons' stored names (json_names of EndReason).
constexpr std::pair<std::string_view, std::string_view> kEndWords[] = {
    {"operator", "手动下播"},
    {"schedule", "按计划下播"},
    {"max_time", "到达最长直播时长"},
    {"signout", "退出登录时下播"},
    {"update", "更新程序时下播"},
    {"quit", "退出程序时下播"},
    {"crash", "程序异常退出"},
};

}  // namespace

std::string_view endReasonWords(std::string_view reason) {
  for (const auto& [name, words] : kEndWords) {
    if (name == reason) return words;
  }
  return {};
}

}  // namespace liveloop
