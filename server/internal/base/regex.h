// Replace-all over an RE2 pattern where every match is searched in the whole text, so that
// \b and ^ see the characters before the match's start.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace base {

// The submatches of one match: at(0) the whole match, at(i) group i ("" when it took no part).
class Groups {
 public:
  explicit Groups(std::vector<re2::StringPiece> g) : g_(std::move(g)) {}
  std::string_view at(std::size_t i) const {
    if (i >= g_.size() || g_[i].data() == nullptr) return {};
    return {g_[i].data(), g_[i].size()};
  }

 private:
  std::vector<re2::StringPiece> g_;
};

// text with every non-overlapping match, left to right, replaced by f(groups).
template <class F>
std::string replace_all(const re2::RE2& re, std::string_view text, F&& f) {
  if (!re.ok()) return std::string(text);
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, g.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    const std::size_t end = start + g[0].size();
    out.append(text.substr(copied, start - copied));
    out += f(Groups(g));
    copied = end;
    pos = end;
    if (end == start) {  // an empty match: keep one character and move on
      if (end >= text.size()) break;
      const std::size_t step = decode_rune(text.substr(end)).size;
      out.append(text.substr(end, step));
      copied = pos = end + step;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace base
