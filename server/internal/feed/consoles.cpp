#include "feed/consoles.h"

#include <cstdlib>

#include "base/text.h"

namespace feed {

std::string originHost(std::string_view origin) {
  if (const auto sep = origin.find("://"); sep != std::string_view::npos) origin.remove_prefix(sep + 3);
  return base::to_lower_ascii(origin.substr(0, origin.find_first_of("/?#")));
}

std::string anchorConsoleHost() {
  const char* env = std::getenv(kAnchorOriginEnv);
  std::string host = env ? originHost(base::trim_space(env)) : "";
  return host.empty() ? originHost(kAnchorOrigin) : host;
}

}  // namespace feed
