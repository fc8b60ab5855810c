// What the Douyin console views decide without a web engine: their addresses, titles and sizes,
// the embedded view's geometry, its navigation filter and the paths buyin_goto accepts.
#pragma once

#include <QUrl>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon {

// The labels of the three console views.
inline constexpr std::string_view kBuyinWindow = "buyin-win";  // the Buyin console's own window
inline constexpr std::string_view kBuyinEmbedded = "buyin";    // the Buyin console inside window main
inline constexpr std::string_view kAnchorWindow = "anchor-win";  // the anchor dashboard's window

inline constexpr std::string_view kBuyinCartPath = "/dashboard/merch-picking-cart";
inline constexpr std::string_view kAnchorDashboardPath = "/anchor/dashboard";

inline constexpr const char* kBuyinWindowTitle = "巨量百应 · 选品 / 开播";
inline constexpr int kBuyinWindowWidth = 1280;
inline constexpr int kBuyinWindowHeight = 860;
inline constexpr const char* kAnchorWindowTitle = "抖音直播中控台 · 评论";
inline constexpr int kAnchorWindowWidth = 1180;
inline constexpr int kAnchorWindowHeight = 820;

// The user agent of all three views: a desktop browser on macOS.
inline constexpr const char* kConsoleUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// Failure texts the page shows.
inline constexpr const char* kInvalidPath = "invalid path";
inline constexpr const char* kBadUrl = "bad url";
inline constexpr const char* kBuyinNotOpen = "百应尚未打开";
inline constexpr const char* kMainWindowMissing = "main window missing";

// Where the two consoles are: scheme and host (and port), no path. Built-in: the real consoles
// (app-config.cmake); tests point them at fixture pages on 127.0.0.1.
struct ConsoleOrigins {
  std::string buyin;
  std::string anchor;
  static ConsoleOrigins built_in();
};

// origin + path as an address; kBadUrl when that does not parse as a URL with a host.
base::Result<QUrl> console_url(std::string_view origin, std::string_view path);

// buyin_goto's check: a path that is not empty, begins with "/" and (when longer than "/") not
// with "//"; kInvalidPath otherwise.
base::Error check_console_path(std::string_view path);

// The embedded view's navigation filter: only the schemes https, http and about.
bool buyin_nav_allowed(const QUrl& url);

// The embedded view's rectangle in physical pixels, from the page's CSS pixels and the window's
// scale factor: x and y scaled and taken to the nearest signed 32-bit integer, w and h at least 1
// before scaling and taken to the nearest unsigned 32-bit integer; halves go away from zero and
// values beyond the range are clamped to it.
struct PhysicalRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const PhysicalRect&) const = default;
};
PhysicalRect physical_rect(double x, double y, double w, double h, double scale);

// The same rectangle in the logical pixels the widgets are placed in: divided by the scale
// factor, taken to the nearest integer (halves away from zero, clamped to int), width and height
// at least 1.
struct LogicalRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LogicalRect&) const = default;
};
LogicalRect logical_rect(const PhysicalRect& r, double scale);

}  // namespace quillon
