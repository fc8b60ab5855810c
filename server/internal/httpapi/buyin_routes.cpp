// Commerce capture routes: what the desktop program captures in the Buyin console, the console's
// heartbeat, the capture status and the purge of imported products.
//
// The two posting routes belong to the desktop program, which never reads their answers: they
// always answer 204, and a body they cannot read changes nothing.
#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "buyin/capture.h"
#include "httpapi/server.h"
#include "store/store.h"

namespace httpapi {

namespace {

// Takes in what is captured from console pages and page heartbeats, and reports on or purges the
// products that came of it. A posted capture is decoded, its products are put in the store when
// the address is a product endpoint, the cart is synced with them, and the capture then joins a
// shared buffer. That buffer also holds the heartbeat state, and the status route reads both from
// it along with a product count from the store. The posting handlers catch their own exceptions so
// that they can still answer 204, while the reading and purging ones run inside a wrapper that
// answers 500.
struct captureIn {
  std::string URL;
  std::string Body;
  base::json::Value Req;
  static constexpr const char* json_name = "captureIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("url", &captureIn::URL), field("body", &captureIn::Body), field("req", &captureIn::Req)};
  }
};

// The defaults matter: a heartbeat that cannot be read is replaced by exactly these values.
struct heartbeatIn {
  std::string URL;
  bool Login = false;
  static constexpr const char* json_name = "heartbeatIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("url", &heartbeatIn::URL), field("login", &heartbeatIn::Login)};
  }
};

// The status handler fills this by position, so a change in the order of the fields must be made
// there too.
struct buyinStatusReply {
  std::int64_t Captures = 0;
  std::string LastAt;
  bool LoggedIn = false;
  std::int64_t Products = 0;
  bool WindowOpen = false;
  static constexpr const char* json_name = "buyinStatusReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("captures", &buyinStatusReply::Captures), field("lastAt", &buyinStatusReply::LastAt),
                      field("loggedIn", &buyinStatusReply::LoggedIn), field("products", &buyinStatusReply::Products),
                      field("windowOpen", &buyinStatusReply::WindowOpen)};
  }
};

struct purgeReply {
  std::int64_t Deleted = 0;
  static constexpr const char* json_name = "purgeReply";
  static constexpr auto json_fields() { return std::tuple{base::json::field("deleted", &purgeReply::Deleted)}; }
};

// Reads the one JSON value of the request body into target; the error says why it could not.
template <class T>
base::Error readBody(Request& r, T& target) {
  auto body = r.body();
  if (!body) return body.error();
  return base::json::decode_first(*body, target);
}

// What the buffer keeps of an answer.
std::string keptBody(const std::string& body) {
  // A body of exactly the limit is kept whole. A longer one is cut to the limit and then marked,
  // so the kept text is longer than the limit by the mark.
  if (body.size() <= buyin::kMaxBodyKeep) return body;
  return body.substr(0, buyin::kMaxBodyKeep) + std::string(buyin::kTruncatedMark);
}

// Runs a handler's work; a crash inside is logged and answered 500 when nothing was answered.
template <class F>
void guarded(std::string_view route, ResponseWriter& w, F&& work) {
  try {
    work();
  } catch (...) {
    base::logf("[buyin] {} failed: {}", route, base::exception_text(std::current_exception()));
    // A status of 0 means that nothing has been answered yet. Once a reply has begun, a second one
    // cannot replace it, so the failure is only logged.
    if (w.status() == 0) writeErr(w, 500, "internal error");
  }
}

}  // namespace

void BuyinRoutes::Register(Router& m) {
  addRoute(m, this, "POST", "/api/buyin/capture", &BuyinRoutes::buyinCapture);
  addRoute(m, this, "POST", "/api/buyin/heartbeat", &BuyinRoutes::buyinHeartbeat);
  addRoute(m, this, "GET", "/api/buyin/captures", &BuyinRoutes::buyinCaptures);
  addRoute(m, this, "GET", "/api/buyin/status", &BuyinRoutes::buyinStatus);
  addRoute(m, this, "DELETE", "/api/buyin/products", &BuyinRoutes::buyinPurge);
}

void BuyinRoutes::buyinCapture(ResponseWriter& w, Request& r) {
  try {
    captureIn in;
    // Returns before the store or the buffer is touched, so an unreadable capture leaves only a
    // log line.
    if (auto err = readBody(r, in)) {
      base::logf("[buyin] capture ignored, unreadable body: {}", err);
      return w.writeHeader(204);
    }
    // Stays 0 for an address that is no product endpoint; such a capture is still added to the
    // buffer.
    std::int64_t found = 0;
    if (buyin::productEndpoint(in.URL)) {
      buyin::Extraction ex = buyin::extractProducts(in.Body);
      for (const auto& p : ex.products) {
        // Without a store this becomes an ordinary failure, so the loop ends at the first product.
        // Products saved before a failure stay saved.
        auto saved = store ? store->PutProduct(p) : base::Result<types::Product>(base::Error::make("no store"));
        if (!saved) {
          base::logf("[buyin] store product {} failed, rest of the answer not stored: {}", p.ID, saved.error());
          break;
        }
      }
      std::int64_t page = buyin::requestPage(in.Req);
      bool hasMore = buyin::cartHasMore(in.Body);
      // Called for an answer that is no cart as well; the last argument tells it so, and the sync
      // is then skipped.
      std::int64_t removed = buyin::syncCart(*captures, store.get(), page, hasMore, ex.products, ex.cartAnswer);
      found = static_cast<std::int64_t>(ex.products.size());
      base::logf("[buyin] cart page={} items={} has_more={} removed={}", page, found, hasMore, removed);
      if (!ex.cartAnswer) base::logf("[buyin] not a cart answer ({} bytes), cart sync skipped", in.Body.size());
    } else {
      base::logf("[buyin] skip {} ({} bytes)", buyin::briefURL(in.URL), in.Body.size());
    }
    // Only the buffer's copy of the body is shortened; the products were read from the full text
    // above. The request is moved away here, so its page number has to be taken earlier.
    captures->add({in.URL, keptBody(in.Body), std::move(in.Req), buyin::rfc3339Local(captures->now()), found});
  } catch (...) {
    base::logf("[buyin] capture failed: {}", base::exception_text(std::current_exception()));
  }
  // Success and a caught exception both arrive here, and the sender gets the same 204 for either.
  if (w.status() == 0) w.writeHeader(204);
}

void BuyinRoutes::buyinHeartbeat(ResponseWriter& w, Request& r) {
  try {
    heartbeatIn in;
    // Resets whatever was decoded before the error, so that no half-read heartbeat is passed on.
    if (auto err = readBody(r, in)) in = {};
    // The result decides whether a line is logged, so heartbeats for which it is false add nothing
    // to the log.
    if (captures->setHeartbeat(in.URL, in.Login)) {
      base::logf("[buyin] heartbeat page -> {} (loginUI={})", in.URL, in.Login);
    }
  } catch (...) {
    base::logf("[buyin] heartbeat failed: {}", base::exception_text(std::current_exception()));
  }
  if (w.status() == 0) w.writeHeader(204);
}

void BuyinRoutes::buyinCaptures(ResponseWriter& w, Request&) {
  guarded("captures", w, [&] { writeJSON(w, captures->list()); });
}

// The totals, the window state and the product count are read one after another, so a capture
// arriving in between may show in one and not in another.
void BuyinRoutes::buyinStatus(ResponseWriter& w, Request&) {
  guarded("status", w, [&] {
    auto stats = captures->stats();
    auto window = captures->heartbeat();
    writeJSON(w, buyinStatusReply{stats.total, stats.lastAt, window.loggedIn, buyin::countBuyinProducts(store.get()),
                                  window.open});
  });
}

void BuyinRoutes::buyinPurge(ResponseWriter& w, Request&) {
  // The purge comes before the reply, so an exception in it gives a 500 and no count.
  guarded("purge", w, [&] {
    std::int64_t n = buyin::purgeBuyinProducts(store.get());
    base::logf("[buyin] purged {} imported products", n);
    writeJSON(w, purgeReply{n});
  });
}

}  // namespace httpapi
