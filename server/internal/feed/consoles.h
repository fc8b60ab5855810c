// The Douyin consoles whose pages the desktop program opens and reports on, as far as the server
// matches them: the one place their hosts come from. By default the real consoles; tests point
// them at fixture pages on 127.0.0.1 (config::Services::AnchorOrigin, which main reads once from
// the environment, as the desktop program's builds set the console origins it opens).
#pragma once

#include <string>
#include <string_view>

#include "config/services.h"

namespace feed {

// The origin of the live anchor dashboard's pages (under "/anchor/dashboard").
inline constexpr std::string_view kAnchorOrigin = config::DefaultAnchorOrigin;

// The host (with its port, when given) of an origin such as "http://127.0.0.1:8123", in lower
// case: what follows "://" up to the first "/", "?" or "#"; a text without "://" is taken as a
// host already.
std::string originHost(std::string_view origin);

// The host of the live anchor dashboard that a heartbeat's page address must contain:
// originHost of origin (trimmed) when that is not empty, otherwise that of kAnchorOrigin,
// "anchor.douyin.com".
std::string anchorConsoleHost(std::string_view origin = kAnchorOrigin);

}  // namespace feed
