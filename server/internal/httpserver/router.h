// A router that picks a request's handler by its method and its path.
//
// A pattern is a path of segments; a segment "{name}" matches one non-empty path segment and
// hands it (percent-decoded) to the handler as pathValue(name). When several patterns match,
// the most specific wins: at the first segment where they differ, a literal beats a wildcard.
// A pattern registered for GET also answers HEAD. A path no pattern matches gets a plain-text
// 404; a path that matches only under other methods gets 405 with "Allow" naming them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpserver/net.h"

namespace httpserver {

class Router {
 public:
  // Fails on a malformed pattern or when method and pattern are registered already.
  base::Error handle(std::string method, std::string_view pattern, HandlerFunc h);
  void serve(ResponseWriter& w, Request& r) const;
  // "METHOD PATTERN" of every registered route, in the order registered.
  std::vector<std::string> patterns() const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    HandlerFunc handler;
  };
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace httpserver
