// The local API's route table as documented for the page and the desktop program: every
// method and path pattern the server must answer. Tests hold the router and the built program
// to it.
#pragma once

#include <string>
#include <vector>

namespace testlib {

// "METHOD PATTERN", in the documented order.
inline const std::vector<std::string>& api_route_table() {
  // Built on the first call and kept until the program ends; C++ makes that first call safe from
  // several threads at once. One space parts method from pattern, and a path that answers several
  // methods has one entry for each: "/api/rooms/{id}" stands here three times, with GET, PUT and
  // DELETE. Braces mark a segment that varies, so "PUT /api/rooms/{id}/scripts/{productId}" has
  // two of them. Matching must take the method into account, since
  // "/api/rooms/{id}/scripts/generate" also fits that pattern by path alone but is listed under
  // POST. "GET /ws" is the only entry outside "/api/".
  static const std::vector<std::string> table = {
      "GET /api/health",
      "GET /api/config",
      "PUT /api/config",
      "GET /api/products",
      "POST /api/products",
      "PUT /api/products/{id}",
      "DELETE /api/products/{id}",
      "GET /api/rules",
      "POST /api/rules",
      "PUT /api/rules/{id}",
      "DELETE /api/rules/{id}",
      "GET /api/tts/options",
      "GET /api/audio/devices",
      "POST /api/interaction",
      "GET /api/home/status",
      "POST /api/home/login",
      "POST /api/home/sms",
      "POST /api/home/register",
      "POST /api/home/logout",
      "GET /api/home/account",
      "GET /api/models",
      "POST /api/script/generate",
      "POST /api/tts/preview",
      "GET /api/voices",
      "POST /api/voices",
      "PUT /api/voices/{id}",
      "DELETE /api/voices/{id}",
      "GET /api/audio/setup",
      "POST /api/audio/test",
      "POST /api/audio/permission/request",
      "POST /api/buyin/capture",
      "POST /api/buyin/heartbeat",
      "GET /api/buyin/captures",
      "GET /api/buyin/status",
      "DELETE /api/buyin/products",
      "POST /api/anchor/heartbeat",
      "POST /api/anchor/comments",
      "GET /api/anchor/status",
      "PUT /api/anchor/settings",
      "POST /api/anchor/reply",
      "GET /api/anchor/samples",
      "GET /api/rooms",
      "POST /api/rooms",
      "GET /api/rooms/{id}",
      "PUT /api/rooms/{id}",
      "DELETE /api/rooms/{id}",
      "PUT /api/rooms/{id}/products",
      "GET /api/rooms/{id}/scripts",
      "PUT /api/rooms/{id}/scripts/{productId}",
      "POST /api/rooms/{id}/scripts/generate",
      "GET /api/rooms/{id}/sessions",
      "GET /api/sessions/{id}/record",
      "GET /api/schedule",
      "GET /api/dashboard",
      "POST /api/rooms/{id}/preflight",
      "POST /api/rooms/{id}/start",
      "POST /api/rooms/{id}/stop",
      "GET /api/live/autostop",
      "GET /api/live/current",
      "POST /api/live/focus",
      "POST /api/live/pause",
      "POST /api/live/resume",
      "GET /api/live/autoresume",
      "POST /api/live/autoresume",
      "GET /api/storage",
      "POST /api/storage/purchase",
      "GET /api/cloud/files",
      "POST /api/cloud/upload",
      "GET /api/cloud/files/{id}/content",
      "POST /api/cloud/files/{id}/download",
      "DELETE /api/cloud/files/{id}",
      "GET /api/notices",
      "DELETE /api/notices/{id}",
      "GET /ws",
  };
  // Callers share this one const vector, so a test that wants to sort or filter the routes has to
  // copy it first.
  return table;
}

}  // namespace testlib
