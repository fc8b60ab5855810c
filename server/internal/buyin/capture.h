// Commerce capture: the answers the desktop program captures in the Buyin console (巨量百应),
// kept in a small in-memory buffer for inspection, and the reading of the console's cart and
// selection answers into products with "buyin-" ids.
//
// Everything here but the buffer is a pure function of its input; the buffer guards its state
// with one mutex, held only inside its own operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "types/types.h"

namespace store {
class Store;
}

namespace buyin {

inline constexpr std::size_t kMaxCaptures = 60;                  // captures the buffer keeps, newest
inline constexpr std::size_t kMaxBodyKeep = 200000;              // bytes of an answer the buffer keeps
inline constexpr std::size_t kMaxProductsArr = 500;              // longer arrays are no product lists
inline constexpr std::chrono::seconds kBuyinHeartbeatFresh{25};  // a heartbeat counts this long

// What follows a kept answer that was cut.
inline constexpr std::string_view kTruncatedMark = "…(truncated)";

// Ids of imported products begin with this.
inline constexpr std::string_view kBuyinPrefix = "buyin-";

// One captured answer.
struct capturedItem {
  std::string URL;         // the request address as posted, query included
  std::string Body;        // the answer, cut to kMaxBodyKeep bytes plus kTruncatedMark
  base::json::Value Req;   // the request record as posted; left out when null
  std::string At;          // RFC 3339, whole seconds, local offset
  std::int64_t N = 0;      // products found; 0 for addresses other than the cart's

  static constexpr const char* json_name = "capturedItem";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("url", &capturedItem::URL), field("body", &capturedItem::Body),
                      field("req", &capturedItem::Req, base::json::omitempty),
                      field("at", &capturedItem::At), field("products", &capturedItem::N)};
  }
};

// The last captures, the console's heartbeat and the ids of the cart being read page by page.
// Lives for the life of the process; nothing of it is stored.
class CaptureBuffer {
 public:
  // clock: the wall clock for capture times, the steady clock for heartbeat ages; the system's
  // by default, tests put their own in. Read only, so it is read without the lock.
  explicit CaptureBuffer(base::TimeSource clock = {}) : clock_(std::move(clock)) {}

  // The current wall time (for capturedItem::At).
  std::chrono::system_clock::time_point now() const { return clock_.wall(); }

  // Appends it, keeps the newest kMaxCaptures, counts it and makes its At the last capture time.
  void add(capturedItem it) EXCLUDES(mu_);
  // A copy of the kept captures, oldest first.
  std::vector<capturedItem> list() EXCLUDES(mu_);
  struct Stats {
    std::int64_t total = 0;  // captures since start
    std::string lastAt;      // At of the last capture; empty before the first
  };
  Stats stats() EXCLUDES(mu_);

  // Records a heartbeat of the console's page now. True when the page address or the sign-in
  // flag differ from the last heartbeat's (the caller logs the change).
  bool setHeartbeat(std::string url, bool login) EXCLUDES(mu_);
  struct Window {
    bool open = false;      // a heartbeat came less than kBuyinHeartbeatFresh ago
    bool loggedIn = false;  // open, no sign-in screen, and the page is no sign-in page
  };
  Window heartbeat() EXCLUDES(mu_);

  // One page of a cart answer: page 1 or less, or no cart being read, starts a new id set; the
  // ids are added. When no more pages follow, the set is taken out and returned (the cart is
  // complete); otherwise nullopt.
  std::optional<std::set<std::string>> cartPage(std::int64_t page, bool hasMore,
                                                const std::vector<std::string>& ids) EXCLUDES(mu_);
  // An answer of a cart address that is not a cart answer: its ids join the cart being read,
  // if any, so that the sync never deletes them; it starts, ends and takes nothing.
  void cartStray(const std::vector<std::string>& ids) EXCLUDES(mu_);

 private:
  const base::TimeSource clock_;
  base::Mutex mu_;  // guards every field below
  std::deque<capturedItem> items_ GUARDED_BY(mu_);
  std::int64_t total_ GUARDED_BY(mu_) = 0;
  std::string lastAt_ GUARDED_BY(mu_);
  std::string hbURL_ GUARDED_BY(mu_);
  bool hbLogin_ GUARDED_BY(mu_) = false;
  std::optional<base::TimePoint> hbTime_ GUARDED_BY(mu_);
  std::optional<std::set<std::string>> cartIDs_ GUARDED_BY(mu_);  // none between syncs
};

// The address up to its first "?".
std::string briefURL(std::string_view u);
// Whether the address is one of the cart's (only those import products).
bool productEndpoint(std::string_view u);
// The page number the request record asked for; 1 when it names none.
std::int64_t requestPage(const base::json::Value& req);
// Whether the cart answer says that more pages follow; false when it cannot be read so.
bool cartHasMore(std::string_view answer);

// The products of an answer, and whether it was recognised as a cart or selection answer
// (card objects were mapped, or it is a cart's answer without cards). Unrecognised answers are
// read by the generic reader, which finds arrays of product-like objects anywhere.
struct Extraction {
  std::vector<types::Product> products;
  bool cartAnswer = false;
};
Extraction extractProducts(std::string_view answer);

// The card reader alone: the products of the cards under "data", and whether any card mapped
// (or the answer is a cart's without cards).
Extraction mapCards(std::string_view answer);
// One card object, of the cart or of the selection; nullopt when it has no title or no key.
std::optional<types::Product> mapCard(const base::json::Value& obj);
// The generic reader of one array; seen holds the product ids found so far in the answer.
std::vector<types::Product> mapProductArray(const base::json::Value& arr, std::set<std::string>& seen);

// The first non-empty of the keys, on the object, else on any of its object values.
std::string lookup(const base::json::Value& obj, const std::vector<std::string_view>& keys);
// The first of the keys that holds a number (as trimFloat) or a non-blank text (as it is).
std::string firstString(const base::json::Value& obj, const std::vector<std::string_view>& keys);
// A number as trimFloat, a text trimmed, anything else empty.
std::string anyText(const base::json::Value& v);

// A money value of the selection answers.
struct money {
  double Origin = 0;  // in fen
  std::string Integer, Decimal, Suffix;

  // "integer[.decimal]", else origin in yuan, then the suffix; empty (no suffix) when all are.
  std::string text() const;

  static constexpr const char* json_name = "money";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("origin", &money::Origin), field("integer", &money::Integer),
                      field("decimal", &money::Decimal), field("suffix", &money::Suffix)};
  }
};

// A price text; whole numbers of at least 100 without any price mark are fen: "2990" → "29.9".
std::string normalizePrice(std::string_view s);
// A commission ratio as a percentage: "0.2", "20" and "2000" all give "20%".
std::string normalizeRatio(std::string_view s);
// Two decimals, then trailing zeros and point dropped: 29.90 → "29.9", 30 → "30".
std::string trimFloat(double x);
// The first 12 hex characters of the SHA-1 of s.
std::string shortHash(std::string_view s);

// t as RFC 3339 with whole seconds in the local zone ("Z" when the offset is zero).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// After the products of a cart answer were stored: collects the cart's ids page by page and,
// when the last page came, deletes the imported products missing from the whole cart. Returns
// how many were deleted. An answer that is not a cart answer deletes nothing: its ids join the
// cart being read.
std::int64_t syncCart(CaptureBuffer& buf, store::Store* st, std::int64_t page, bool hasMore,
                      const std::vector<types::Product>& products, bool cartAnswer);
// Stored products whose id begins "buyin-"; 0 when the listing fails.
std::int64_t countBuyinProducts(store::Store* st);
// Deletes every stored product whose id begins "buyin-"; returns how many deletions succeeded.
std::int64_t purgeBuyinProducts(store::Store* st);

}  // namespace buyin
