/*
 * Pure calculations behind the console views: building and checking addresses, filtering
 * navigation and converting rectangles. A page rectangle goes through physical_rect to device
 * pixels and through logical_rect back to widget pixels, both rounding with round_clamped.
 */
#include "consoles/console_logic.h"

#include <cmath>
#include <limits>

#include "core/app_config.h"

namespace quillon {

namespace {

// Nearest integer of type T, halves away from zero, clamped to T's range (NaN gives 0).
template <class T>
T round_clamped(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

ConsoleOrigins ConsoleOrigins::built_in() { return {config::kBuyinOrigin, config::kAnchorOrigin}; }

base::Result<QUrl> console_url(std::string_view origin, std::string_view path) {
  const QUrl url(QString::fromUtf8(origin.data(), static_cast<qsizetype>(origin.size())) +
                     QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || url.scheme().isEmpty()) return base::Error::make(kBadUrl);
  return url;
}

base::Error check_console_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.starts_with("//"))) {
    return base::Error::make(kInvalidPath);
  }
  return {};
}

bool buyin_nav_allowed(const QUrl& url) {
  const QString s = url.scheme();
  return s == QLatin1String("https") || s == QLatin1String("http") || s == QLatin1String("about");
}

// At scale 2, x 10.25 gives 20.5 and so 21; w 0.4 is raised to 1 first and gives 2.
PhysicalRect physical_rect(double x, double y, double w, double h, double scale) {
  return {round_clamped<std::int32_t>(x * scale), round_clamped<std::int32_t>(y * scale),
          round_clamped<std::uint32_t>(std::max(w, 1.0) * scale), round_clamped<std::uint32_t>(std::max(h, 1.0) * scale)};
}

LogicalRect logical_rect(const PhysicalRect& r, double scale) {
  // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
  if (!(scale > 0)) scale = 1;
  // A width of 1 at scale 4 rounds to 0 and is raised to 1.
  return {round_clamped<int>(r.x / scale), round_clamped<int>(r.y / scale),
          std::max(1, round_clamped<int>(r.w / scale)), std::max(1, round_clamped<int>(r.h / scale))};
}

}  // namespace quillon
