/*
 * Keeps a flat list of routes and, for each request, scans all of it for the best match.
 * Registration and serving cut paths with the same splitPath, so pattern and request segments line
 * up one to one. While scanning, serve also gathers the methods of the routes whose path fits,
 * which decides between 404 and 405 when none can answer. It holds a pointer into routes_ while
 * the handler runs, so no route may be added during a request.
 */
#include "httpserver/router.h"

#include <algorithm>
#include <set>

namespace httpserver {

namespace {

// The path must not be empty. The views point into the caller's text, and a trailing slash yields
// a last empty segment: "/a/" gives "a" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading '/'
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Error Router::handle(std::string method, std::string_view pattern, HandlerFunc h) {
  if (method.empty() || !h) return base::errorf("router: {} {}: empty method or handler", method, pattern);
  if (pattern.empty() || pattern[0] != '/') return base::errorf("router: pattern {:?} must begin with '/'", pattern);
  Route route{method, std::string(pattern), {}, std::move(h)};
  std::set<std::string> names;
  for (auto seg : splitPath(pattern)) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      // insert reports false for a name already used in this pattern, since two values under one
      // name could not be told apart.
      if (s.text.empty() || s.text.find_first_of("{}") != std::string::npos || !names.insert(s.text).second) {
        return base::errorf("router: pattern {:?}: bad or repeated wildcard {:?}", pattern, seg);
      }
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return base::errorf("router: pattern {:?}: a wildcard must be a whole segment", pattern);
      }
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
  }
  // Wildcard names are left out of the comparison: "/a/{id}" and "/a/{other}" match the same
  // paths, so neither could win.
  for (const auto& r : routes_) {
    bool sameShape = r.method == route.method && r.segments.size() == route.segments.size() &&
                      std::equal(r.segments.begin(), r.segments.end(), route.segments.begin(),
                                 [](const Segment& a, const Segment& b) {
                                   return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                                 });
    if (sameShape) return base::errorf("router: {} {} conflicts with {}", method, pattern, r.pattern);
  }
  routes_.push_back(std::move(route));
  return {};
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return false;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string_view> raw;
  // A target such as "*" leaves raw empty, which matches no route and ends in 404.
  if (!r.rawPath().empty() && r.rawPath()[0] == '/') raw = splitPath(r.rawPath());
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (auto s : raw) {
    // Decoding comes after splitting, so "%2F" becomes a slash inside its segment instead of a
    // separator. A segment that fails to decode is matched as written.
    auto d = unescape(s, false);
    segs.push_back(d ? std::move(d).value() : std::string(s));
  }
  auto matches = [&](const Route& route) {
    if (segs.empty() || route.segments.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& p = route.segments[i];
      if (p.wildcard ? segs[i].empty() : p.text != segs[i]) return false;
    }
    return true;
  };
  const Route* best = nullptr;
  bool bestExact = false;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!matches(route)) continue;
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool exact = route.method == r.method();
    if (!exact && !(r.method() == "HEAD" && route.method == "GET")) continue;
    // For HEAD, a route registered for HEAD beats a GET route even if the GET pattern is more
    // specific; specificity decides only between equals.
    if (!best || (exact && !bestExact) || (exact == bestExact && moreSpecific(route, *best))) {
      best = &route;
      bestExact = exact;
    }
  }
  if (best) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].wildcard) r.setPathValue(best->segments[i].text, segs[i]);
    }
    best->handler(w, r);
    return;
  }
  if (allowed.empty()) return writePlainError(w, 404, "404 page not found");
  std::string allow;
  // The set is sorted and free of duplicates, so the header reads the same whatever the
  // registration order.
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.header().set("Allow", allow);
  writePlainError(w, 405, status_text(405));
}

}  // namespace httpserver
