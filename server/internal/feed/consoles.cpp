#include "feed/consoles.h"

#include "base/text.h"

namespace feed {

std::string originHost(std::string_view origin) {
  if (const auto sep = origin.find("://"); sep != std::string_view::npos) origin.remove_prefix(sep + 3);
  return base::to_lower_ascii(origin.substr(0, origin.find_first_of("/?#")));
}

std::string anchorConsoleHost(std::string_view origin) {
  std::string host = originHost(base::trim_space(origin));
  return host.empty() ? originHost(kAnchorOrigin) : host;
}

}  // namespace feed
