// The walk over captured commerce answers: any answer body, any request record.
//
// Checked on every input: every product found has the id "buyin-" + 12 lower-case hex digits,
// a non-empty trimmed title and valid UTF-8 in every field; ids are unique within an answer; an
// answer recognised by the card reader gives exactly the card reader's products; the page a
// request asks for is at least 1; trimFloat keeps two decimals without trailing zeros; the text
// helpers accept any bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "buyin/capture.h"

namespace {

void check_products(const buyin::Extraction& ex) {
  std::set<std::string> ids;
  for (const auto& p : ex.products) {
    CHECK(p.ID.size() == buyin::kBuyinPrefix.size() + 12 && p.ID.starts_with(buyin::kBuyinPrefix), p.ID);
    for (char c : p.ID.substr(buyin::kBuyinPrefix.size())) {
      CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), p.ID);
    }
    CHECK(ids.insert(p.ID).second, p.ID);  // ids are unique
    CHECK(!p.Title.empty() && base::trim_space(p.Title) == p.Title, p.Title);
    for (const std::string* f : {&p.Title, &p.SellingPoints, &p.Price, &p.Notes, &p.Image}) {
      CHECK(base::valid_utf8(*f), *f);
    }
  }
  const std::string text = base::json::marshal(ex.products);
  CHECK(base::json::parse(text).ok(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const buyin::Extraction all = buyin::extractProducts(text);
  check_products(all);
  const buyin::Extraction cards = buyin::mapCards(text);
  check_products(cards);
  if (cards.cartAnswer) {
    CHECK(all.cartAnswer && all.products.size() == cards.products.size());
    for (std::size_t i = 0; i < all.products.size(); ++i) CHECK(all.products[i].ID == cards.products[i].ID);
  } else {
    CHECK(!all.cartAnswer);
  }
  (void)buyin::cartHasMore(text);

  if (auto v = base::json::parse(text)) {
    CHECK(buyin::requestPage(*v) >= 1);
    std::set<std::string> seen;
    (void)buyin::mapProductArray(*v, seen);
    if (auto p = buyin::mapCard(*v)) CHECK(p->ID.starts_with(buyin::kBuyinPrefix), p->ID);
  }

  const std::string brief = buyin::briefURL(text);
  CHECK(text.starts_with(brief) && brief.find('?') == std::string::npos, brief);
  (void)buyin::productEndpoint(text);
  (void)buyin::normalizePrice(text);
  (void)buyin::normalizeRatio(text);

  // trimFloat: two decimals, no trailing zeros or point, within half a cent of the value.
  if (size >= sizeof(double)) {
    double x = 0;
    std::memcpy(&x, data, sizeof x);
    if (std::isfinite(x)) {
      const std::string t = buyin::trimFloat(x);
      CHECK(!t.empty() && t.back() != '.', t);
      if (t.find('.') != std::string::npos) CHECK(t.back() != '0', t);
      const double back = std::strtod(t.c_str(), nullptr);
      CHECK(std::fabs(back - x) <= 0.005 + std::fabs(x) * 1e-15, t);
    }
  }
  return 0;
}
