/*
 * Turns captured JSON answers into types::Product records and keeps the stored products in step
 * with the cart. An answer is first read as known cards under "data" and, when that finds no cart
 * answer, by a generic walk that guesses products from lists of key names. Both ways build the
 * product ID from a fixed prefix and a hash of the source id, and duplicate removal, cart
 * comparison and deletion all rest on that ID. CaptureBuffer holds the state shared between calls
 * behind one mutex: recent captures, the last heartbeat and the cart listing being gathered.
 * syncCart feeds that listing page by page and deletes stored products only once the last page has
 * closed it.
 */
#include "buyin/capture.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/text.h"
#include "store/store.h"

namespace buyin {

using base::json::Value;
using base::json::field;

namespace {

// Key lists of the generic reader, tried in this order.
const std::vector<std::string_view> kIdKeys = {"product_id",  "productId", "promotion_id",
                                               "promotionId", "goods_id",  "goodsId"};
// Specific keys stand before general ones, because firstString stops at the first usable value: an
// object with both "product_name" and "name" takes its title from "product_name".
const std::vector<std::string_view> kTitleKeys = {"product_name",  "productName", "goods_name", "goodsName",
                                                  "product_title", "title",       "name"};
// The display texts such as "price_desc" come first. normalizePrice keeps a text that carries a
// currency mark, while a bare whole number from "price" may be divided by 100.
const std::vector<std::string_view> kPriceKeys = {
    "price_desc", "priceDesc", "price_str",      "priceStr",    "price_text", "min_price",    "minPrice",
    "sale_price", "salePrice", "discount_price", "final_price", "price",      "market_price", "marketPrice"};
const std::vector<std::string_view> kCosKeys = {"cos_ratio", "cosRatio", "kol_cos_ratio", "commission_rate",
                                                "cos_fee",   "cosFee",   "commission"};
const std::vector<std::string_view> kSalesKeys = {"month_sales", "monthSales", "sales",
                                                  "sold_count",  "sale_num",   "sales_desc"};
const std::vector<std::string_view> kShopKeys = {"shop_name", "shopName", "shop_title"};

// The member key of an object, looked up exactly; null when absent or obj is no object.
const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj, so it is valid only while obj lives and is not changed.
  return it == obj.end() ? nullptr : &*it;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A decimal number as text: optional sign, digits with an optional point, optional exponent.
std::optional<double> parseDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  auto isDigit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (isDigit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5.", ".5" and "-3" pass, while "",
  // "+" and "." do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!isDigit(i)) return std::nullopt;
    while (isDigit(i)) ++i;
  }
  // The whole text must match, so "12abc" and "1 2" are refused. Checking the form by hand also
  // keeps out "inf" and "nan", which from_chars would accept.
  if (i != s.size()) return std::nullopt;
  std::string_view num = s;
  // from_chars takes a leading minus but no leading plus.
  if (num.front() == '+') num.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // A well-formed number outside the range of double, such as 1e999, also ends here as nullopt.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

// Records read with fixed fields: a key whose value has another type stays empty, the rest of
// the object is still read.
template <class T>
T readLoose(const Value& v) {
  // Value-initialised, so whatever the reader does not fill is empty or zero. The mappers test for
  // those values, since the read error is dropped here.
  T out{};
  (void)base::json::from_value(v, out);
  return out;
}

struct textBox {
  std::string Text;
  static constexpr const char* json_name = "textBox";
  static constexpr auto json_fields() { return std::tuple{field("text", &textBox::Text)}; }
};

// The text sits one level down, as in {"text":{"text":"..."}}, which is why tagsEntry reads
// t.Text.Text.
struct tagEntry {
  textBox Text;
  static constexpr const char* json_name = "tagEntry";
  static constexpr auto json_fields() { return std::tuple{field("text", &tagEntry::Text)}; }
};

// "标签：" and the distinct non-empty trimmed tag texts in order; empty when there are none.
std::string tagsEntry(const std::vector<tagEntry>& tags) {
  std::vector<std::string> seen;
  for (const auto& t : tags) {
    std::string s = base::trim_space(t.Text.Text);
    if (s.empty()) continue;
    bool dup = false;
    // A linear scan over the texts kept so far preserves the order of first appearance, which a
    // sorted set would lose: A, B, A gives "标签：A/B".
    for (const auto& o : seen) dup = dup || o == s;
    if (!dup) seen.push_back(std::move(s));
  }
  if (seen.empty()) return "";
  return "标签：" + join(seen, "/");
}

// The cart answer's card.

struct cartCategory {
  std::string FirstName, SecondName, ThirdName;
  static constexpr const char* json_name = "cartCategory";
  static constexpr auto json_fields() {
    return std::tuple{field("first_name", &cartCategory::FirstName), field("second_name", &cartCategory::SecondName),
                      field("third_name", &cartCategory::ThirdName)};
  }
};

struct cartBaseInfo {
  std::string Title, Cover;
  double Price = 0;  // fen
  std::string PriceText, DetailURL;
  cartCategory Category;
  static constexpr const char* json_name = "cartBaseInfo";
  static constexpr auto json_fields() {
    return std::tuple{field("title", &cartBaseInfo::Title),         field("cover", &cartBaseInfo::Cover),
                      field("price", &cartBaseInfo::Price),         field("price_text", &cartBaseInfo::PriceText),
                      field("detail_url", &cartBaseInfo::DetailURL), field("new_category_id", &cartBaseInfo::Category)};
  }
};

struct cartBusiness {
  double CosFee = 0;    // fen
  double CosRatio = 0;  // hundredths of a percent
  std::string CosRatioText;
  double MonthlySale = 0;
  // Kept as a raw Value because a field typed as number or as string would stay empty for the
  // other kind. anyText turns either into text.
  Value GoodRatio;  // number or text
  static constexpr const char* json_name = "cartBusiness";
  static constexpr auto json_fields() {
    return std::tuple{field("cos_fee", &cartBusiness::CosFee), field("cos_ratio", &cartBusiness::CosRatio),
                      field("cos_ratio_text", &cartBusiness::CosRatioText),
                      field("monthly_sale", &cartBusiness::MonthlySale), field("good_ratio", &cartBusiness::GoodRatio)};
  }
};

struct cartShop {
  std::string ShopName;
  Value ExpScore;  // number or text
  static constexpr const char* json_name = "cartShop";
  static constexpr auto json_fields() {
    return std::tuple{field("shop_name", &cartShop::ShopName), field("exp_score", &cartShop::ExpScore)};
  }
};

struct cartTags {
  std::vector<tagEntry> TextProductTag;
  static constexpr const char* json_name = "cartTags";
  static constexpr auto json_fields() { return std::tuple{field("text_product_tag", &cartTags::TextProductTag)}; }
};

struct cartCard {
  std::string ProductID, PromotionID;
  cartBaseInfo Base;
  cartBusiness Business;
  cartShop Shop;
  cartTags Tags;
  static constexpr const char* json_name = "cartCard";
  static constexpr auto json_fields() {
    return std::tuple{field("product_id", &cartCard::ProductID),
                      field("promotion_id", &cartCard::PromotionID),
                      field("base_product_info", &cartCard::Base),
                      field("business_operation_info", &cartCard::Business),
                      field("base_shop_info", &cartCard::Shop),
                      field("tag_info", &cartCard::Tags)};
  }
};

// The selection answers' card.

struct mainImg {
  // Raw values rather than strings, so the reader puts no type on the elements; mapSelectionCard
  // checks that the first one is a string before using it.
  std::vector<Value> URLList;
  static constexpr const char* json_name = "mainImg";
  static constexpr auto json_fields() { return std::tuple{field("url_list", &mainImg::URLList)}; }
};

struct categoryName {
  std::string Name;
  static constexpr const char* json_name = "categoryName";
  static constexpr auto json_fields() { return std::tuple{field("category_name", &categoryName::Name)}; }
};

struct selCategory {
  categoryName Second, Third;
  static constexpr const char* json_name = "selCategory";
  static constexpr auto json_fields() {
    return std::tuple{field("second_category", &selCategory::Second), field("third_category", &selCategory::Third)};
  }
};

struct productInfo {
  std::string Name, DetailURL;
  mainImg MainImg;
  selCategory Category;
  money MonthSale;
  static constexpr const char* json_name = "productInfo";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &productInfo::Name), field("detail_url", &productInfo::DetailURL),
                      field("main_img", &productInfo::MainImg), field("category", &productInfo::Category),
                      field("month_sale", &productInfo::MonthSale)};
  }
};

struct cosMoney {
  money CosFee, CosRatio;
  static constexpr const char* json_name = "cosMoney";
  static constexpr auto json_fields() {
    return std::tuple{field("cos_fee", &cosMoney::CosFee), field("cos_ratio", &cosMoney::CosRatio)};
  }
};

struct cosInfo {
  cosMoney Cos;
  std::string CosRatioText;
  static constexpr const char* json_name = "cosInfo";
  static constexpr auto json_fields() {
    return std::tuple{field("cos", &cosInfo::Cos), field("cos_ratio_text", &cosInfo::CosRatioText)};
  }
};

struct promotionInfo {
  cosInfo CosInfo;
  static constexpr const char* json_name = "promotionInfo";
  static constexpr auto json_fields() { return std::tuple{field("cos_info", &promotionInfo::CosInfo)}; }
};

struct priceDesc {
  money Price, RegularPrice;
  std::string PriceText;
  static constexpr const char* json_name = "priceDesc";
  static constexpr auto json_fields() {
    return std::tuple{field("price", &priceDesc::Price), field("regular_price", &priceDesc::RegularPrice),
                      field("price_text", &priceDesc::PriceText)};
  }
};

struct marketingInfo {
  priceDesc PriceDesc;
  static constexpr const char* json_name = "marketingInfo";
  static constexpr auto json_fields() { return std::tuple{field("price_desc", &marketingInfo::PriceDesc)}; }
};

struct shopScore {
  double Score = 0;
  static constexpr const char* json_name = "shopScore";
  static constexpr auto json_fields() { return std::tuple{field("score", &shopScore::Score)}; }
};

struct shopScoreInfo {
  shopScore ShopScore;
  static constexpr const char* json_name = "shopScoreInfo";
  static constexpr auto json_fields() { return std::tuple{field("shop_score", &shopScoreInfo::ShopScore)}; }
};

struct shopInfo {
  std::string ShopName;
  shopScoreInfo ScoreInfo;
  static constexpr const char* json_name = "shopInfo";
  static constexpr auto json_fields() {
    return std::tuple{field("shop_name", &shopInfo::ShopName), field("shop_score_info", &shopInfo::ScoreInfo)};
  }
};

struct selTags {
  std::vector<tagEntry> SecondTags;
  static constexpr const char* json_name = "selTags";
  static constexpr auto json_fields() { return std::tuple{field("second_tags", &selTags::SecondTags)}; }
};

// The product data of a selection card. mapSelectionCard finds it either under "base_model" or
// spread directly on the card object, so the same record is read from both places.
struct baseModel {
  productInfo ProductInfo;
  promotionInfo PromotionInfo;
  marketingInfo MarketingInfo;
  shopInfo ShopInfo;
  selTags TagInfo;
  static constexpr const char* json_name = "baseModel";
  static constexpr auto json_fields() {
    return std::tuple{field("product_info", &baseModel::ProductInfo),
                      field("promotion_info", &baseModel::PromotionInfo),
                      field("marketing_info", &baseModel::MarketingInfo), field("shop_info", &baseModel::ShopInfo),
                      field("tag_info", &baseModel::TagInfo)};
  }
};

struct squareModel {
  Value SellPoint;
  static constexpr const char* json_name = "squareModel";
  static constexpr auto json_fields() { return std::tuple{field("sell_point", &squareModel::SellPoint)}; }
};

struct customModel {
  squareModel Square;
  static constexpr const char* json_name = "customModel";
  static constexpr auto json_fields() { return std::tuple{field("selection_square_model", &customModel::Square)}; }
};

struct cardItem {
  std::string ProductID, PromotionID;
  baseModel BaseModel;
  customModel Custom;
  static constexpr const char* json_name = "cardItem";
  static constexpr auto json_fields() {
    return std::tuple{field("product_id", &cardItem::ProductID), field("promotion_id", &cardItem::PromotionID),
                      field("base_model", &cardItem::BaseModel), field("custom_model", &cardItem::Custom)};
  }
};

// The id, title and notes 4 to 6 that both card kinds share.
struct cardKey {
  std::string productID, promotionID, detailURL;
};

// The promotion id gets its own note only when it says something new: product 11 with promotion 22
// gives two id notes, product 11 with promotion 11 gives one.
void keyNotes(const cardKey& k, std::vector<std::string>& notes) {
  notes.push_back("百应ID:" + k.productID);
  if (!k.promotionID.empty() && k.promotionID != k.productID) notes.push_back("推广ID:" + k.promotionID);
  if (!k.detailURL.empty()) notes.push_back("链接:" + k.detailURL);
}

// The product of a card, or nullopt when it has no title or no key.
std::optional<types::Product> cardProduct(const cardKey& k, const std::string& title) {
  std::string t = base::trim_space(title);
  if (t.empty() || (k.productID.empty() && k.promotionID.empty())) return std::nullopt;
  types::Product p;
  // The product id is preferred and the promotion id only stands in when it is empty. The same
  // source id gives the same ID in every answer, and syncCart relies on this when it compares the
  // cart with the store.
  p.ID = std::string(kBuyinPrefix) + shortHash(k.productID.empty() ? k.promotionID : k.productID);
  p.Title = std::move(t);
  return p;
}

// Maps a card that has "base_product_info". Amounts arrive as plain numbers in fen and ratios in
// hundredths of a percent, so both are divided by 100 here; parts that are empty or zero are left
// out of the joined texts.
std::optional<types::Product> mapCartCard(const Value& obj) {
  auto c = readLoose<cartCard>(obj);
  auto p = cardProduct({c.ProductID, c.PromotionID, c.Base.DetailURL}, c.Base.Title);
  if (!p) return p;
  const auto& b = c.Base;
  const auto& biz = c.Business;
  // 1990 fen becomes "19.9". A missing or zero price leaves Price empty, and then the price
  // selling point below is skipped too.
  if (b.Price > 0) p->Price = trimFloat(b.Price / 100);

  std::vector<std::string> points;
  if (!p->Price.empty()) points.push_back((b.PriceText.empty() ? "到手价" : b.PriceText) + p->Price + "元");
  if (auto tags = tagsEntry(c.Tags.TextProductTag); !tags.empty()) points.push_back(std::move(tags));
  // Runs from the narrowest category to the widest and keeps only the first that has a name.
  for (const std::string* cat : {&b.Category.ThirdName, &b.Category.SecondName, &b.Category.FirstName}) {
    if (cat->empty()) continue;
    points.push_back("类目：" + *cat);
    break;
  }
  if (std::string good = anyText(biz.GoodRatio); !good.empty()) {
    // The value may come as 98 or as "98%". Dropping the sign first makes both end as "98%" once.
    if (good.ends_with('%')) good.pop_back();
    points.push_back("好评率" + good + "%");
  }

  std::vector<std::string> notes;
  if (biz.CosRatio > 0) {
    // A ratio of 2000 with a fee of 398 gives "佣金20%(¥3.98)". The fee appears only beside a ratio,
    // never alone.
    std::string n = "佣金" + trimFloat(biz.CosRatio / 100) + "%";
    if (biz.CosFee > 0) n += "(¥" + trimFloat(biz.CosFee / 100) + ")";
    if (!biz.CosRatioText.empty()) n += " " + biz.CosRatioText;
    notes.push_back(std::move(n));
  }
  if (biz.MonthlySale > 0) notes.push_back("月销" + trimFloat(biz.MonthlySale));
  if (!c.Shop.ShopName.empty()) {
    std::string n = "店铺:" + c.Shop.ShopName;
    if (std::string score = anyText(c.Shop.ExpScore); !score.empty()) n += "(体验分" + score + ")";
    notes.push_back(std::move(n));
  }
  keyNotes({c.ProductID, c.PromotionID, b.DetailURL}, notes);

  p->SellingPoints = join(points, "；");
  p->Notes = join(notes, "｜");
  p->Image = base::trim_space(b.Cover);
  return p;
}

// Maps a card whose amounts are money records that mostly bring their own display text, so
// money::text is used where mapCartCard divides numbers itself.
std::optional<types::Product> mapSelectionCard(const Value& obj) {
  auto c = readLoose<cardItem>(obj);
  baseModel direct;
  // An empty name under "base_model" is taken to mean that the fields lie on the object itself, so
  // it is read a second time as a baseModel.
  if (c.BaseModel.ProductInfo.Name.empty()) direct = readLoose<baseModel>(obj);
  // Both choices are locals of the same type, so bm is a reference to one of them without a copy
  // and holds until the function returns.
  const baseModel& bm = c.BaseModel.ProductInfo.Name.empty() ? direct : c.BaseModel;
  const auto& info = bm.ProductInfo;
  auto p = cardProduct({c.ProductID, c.PromotionID, info.DetailURL}, info.Name);
  if (!p) return p;
  const auto& price = bm.MarketingInfo.PriceDesc;
  std::string regular = price.RegularPrice.text();
  p->Price = price.Price.text();
  // With no current price the regular one takes its place. The two are then equal, so the test
  // below adds no original price: 99 and 129 give "到手价99元（原价129元）", 129 alone gives "到手价129元".
  if (p->Price.empty()) p->Price = regular;

  std::vector<std::string> points;
  if (!p->Price.empty()) {
    std::string label = price.PriceText.empty() ? "到手价" : price.PriceText;
    if (!regular.empty() && regular != p->Price) {
      points.push_back(label + p->Price + "元（原价" + regular + "元）");
    } else {
      points.push_back(label + p->Price + "元");
    }
  }
  if (auto tags = tagsEntry(bm.TagInfo.SecondTags); !tags.empty()) points.push_back(std::move(tags));
  const std::string& cat = info.Category.Third.Name.empty() ? info.Category.Second.Name : info.Category.Third.Name;
  if (!cat.empty()) points.push_back("类目：" + cat);
  if (const Value& sp = c.Custom.Square.SellPoint; sp.is_string()) {
    if (std::string s = base::trim_space(sp.get_ref<const std::string&>()); !s.empty()) points.push_back(std::move(s));
  }

  std::vector<std::string> notes;
  const auto& cos = bm.PromotionInfo.CosInfo;
  if (std::string ratio = cos.Cos.CosRatio.text(); !ratio.empty()) {
    // money::text has already added the record's Suffix, so no percent sign is appended here,
    // unlike in mapCartCard.
    std::string n = "佣金" + ratio;
    if (std::string fee = cos.Cos.CosFee.text(); !fee.empty()) n += "(¥" + fee + ")";
    if (!cos.CosRatioText.empty()) n += " " + cos.CosRatioText;
    notes.push_back(std::move(n));
  }
  // Origin is read directly because this is a count; text() would divide it by 100 when no digits
  // are given.
  if (info.MonthSale.Origin > 0) notes.push_back("月销" + trimFloat(info.MonthSale.Origin));
  if (!bm.ShopInfo.ShopName.empty()) {
    std::string n = "店铺:" + bm.ShopInfo.ShopName;
    double score = bm.ShopInfo.ScoreInfo.ShopScore.Score;
    if (score > 0) n += "(" + trimFloat(score) + "分)";
    notes.push_back(std::move(n));
  }
  keyNotes({c.ProductID, c.PromotionID, info.DetailURL}, notes);

  p->SellingPoints = join(points, "；");
  p->Notes = join(notes, "｜");
  const auto& urls = info.MainImg.URLList;
  if (!urls.empty() && urls.front().is_string()) p->Image = urls.front().get_ref<const std::string&>();
  return p;
}

// The card walk under "data": nothing deeper than 4 levels is visited.
void walkCards(const Value& v, int depth, Extraction& out, std::set<std::string>& ids) {
  // "data" itself is depth 0, and each object member or array element adds one. Elements of an
  // array at depth 4 are still offered to mapCard but are not walked into.
  if (depth > 4) return;
  if (v.is_object()) {
    // Members are only walked, not offered to mapCard: a card counts only as an element of an
    // array.
    for (const auto& [k, child] : v.items()) walkCards(child, depth + 1, out, ids);
    return;
  }
  if (!v.is_array()) return;
  for (const Value& e : v) {
    if (e.is_object()) {
      if (auto p = mapCard(e)) {
        out.cartAnswer = true;
        // The first card with an ID wins. A repeat is dropped but has still marked the answer as a
        // cart answer, and the continue below keeps the walk out of the inside of any mapped card.
        if (ids.insert(p->ID).second) out.products.push_back(std::move(*p));
        continue;
      }
    }
    walkCards(e, depth + 1, out, ids);
  }
}

// The generic walk: every array anywhere is offered to mapProductArray.
void walkGeneric(const Value& v, std::set<std::string>& seen, std::vector<types::Product>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) walkGeneric(child, seen, out);
  } else if (v.is_array()) {
    for (auto& p : mapProductArray(v, seen)) out.push_back(std::move(p));
    // Unlike walkCards, this goes on into elements that already gave a product. The shared seen
    // set keeps the same ID from being added again from a nested array.
    for (const Value& e : v) walkGeneric(e, seen, out);
  }
}

// The ID prefix is the only thing that tells these products from others in the store, so the
// deleting functions below must test it before they touch a product.
bool isBuyin(const types::Product& p) { return std::string_view(p.ID).starts_with(kBuyinPrefix); }

}  // namespace

// CaptureBuffer

void CaptureBuffer::add(capturedItem it) {
  base::MutexLock lk(mu_);
  // Read before the move further down, which may leave it empty. total_ counts every capture ever
  // added, while items_ keeps only the newest kMaxCaptures.
  lastAt_ = it.At;
  ++total_;
  items_.push_back(std::move(it));
  while (items_.size() > kMaxCaptures) items_.pop_front();
}

std::vector<capturedItem> CaptureBuffer::list() {
  base::MutexLock lk(mu_);
  // The copy is made while the lock is still held, oldest capture first, so the caller can use it
  // without the lock.
  return {items_.begin(), items_.end()};
}

CaptureBuffer::Stats CaptureBuffer::stats() {
  base::MutexLock lk(mu_);
  return {total_, lastAt_};
}

bool CaptureBuffer::setHeartbeat(std::string url, bool login) {
  // The clock may be a function supplied by the caller, so it is called before mu_ is taken.
  auto at = clock_.now();
  base::MutexLock lk(mu_);
  // Compared before the fields are overwritten. The time is not part of the comparison, so a
  // repeated heartbeat renews hbTime_ and returns false.
  bool changed = url != hbURL_ || login != hbLogin_;
  hbURL_ = std::move(url);
  hbLogin_ = login;
  hbTime_ = at;
  return changed;
}

CaptureBuffer::Window CaptureBuffer::heartbeat() {
  auto now = clock_.now();
  base::MutexLock lk(mu_);
  Window w;
  // Without a heartbeat so far the window counts as closed, and so does one whose age has reached
  // exactly kBuyinHeartbeatFresh.
  w.open = hbTime_ && now - *hbTime_ < kBuyinHeartbeatFresh;
  std::string page = base::to_lower_ascii(hbURL_);
  // Being logged in is inferred: the heartbeat is fresh, did not report a login page, and has an
  // address containing neither "login" nor "/passport". The address was lowercased, so "/Login"
  // counts as well.
  w.loggedIn = w.open && !hbLogin_ && !page.empty() && page.find("login") == std::string::npos &&
               page.find("/passport") == std::string::npos;
  return w;
}

std::optional<std::set<std::string>> CaptureBuffer::cartPage(std::int64_t page, bool hasMore,
                                                             const std::vector<std::string>& ids) {
  base::MutexLock lk(mu_);
  // Page 1 drops whatever an earlier listing left behind. Page 1 with a and b and more to come
  // returns nullopt; page 2 with c and no more then returns {a, b, c}.
  if (page <= 1 || !cartIDs_) cartIDs_.emplace();
  cartIDs_->insert(ids.begin(), ids.end());
  if (hasMore) return std::nullopt;
  auto taken = std::move(cartIDs_);
  // A moved-from optional still holds a value, so without the reset later ids would join a listing
  // that has already ended.
  cartIDs_.reset();
  return taken;
}

void CaptureBuffer::cartStray(const std::vector<std::string>& ids) {
  base::MutexLock lk(mu_);
  // Ids seen outside cart answers count only while a listing is being gathered; otherwise they are
  // dropped.
  if (cartIDs_) cartIDs_->insert(ids.begin(), ids.end());
}

// Addresses and requests

std::string briefURL(std::string_view u) { return std::string(u.substr(0, u.find('?'))); }

bool productEndpoint(std::string_view u) {
  // The query is cut off first, so an address that merely carries this path in a parameter does
  // not match.
  return base::to_lower_ascii(briefURL(u)).find("/selection_cart_pc_api/card/") != std::string::npos;
}

namespace {

// "body" is JSON text inside the JSON request, so requestPage has to parse it a second time.
struct reqEnvelope {
  std::string Body;
  static constexpr const char* json_name = "reqEnvelope";
  static constexpr auto json_fields() { return std::tuple{field("body", &reqEnvelope::Body)}; }
};

struct pageFields {
  std::int64_t Page = 0, PageNo = 0, PageNum = 0;
  static constexpr const char* json_name = "pageFields";
  static constexpr auto json_fields() {
    return std::tuple{field("page", &pageFields::Page), field("page_no", &pageFields::PageNo),
                      field("page_num", &pageFields::PageNum)};
  }
};

struct hasMoreCard {
  // Optional, so that an absent flag can be told from false; cartHasMore falls back to the outer
  // flag only when this one is absent.
  std::optional<bool> HasMore;
  static constexpr const char* json_name = "hasMoreCard";
  static constexpr auto json_fields() { return std::tuple{field("has_more", &hasMoreCard::HasMore)}; }
};

struct hasMoreData {
  std::optional<bool> HasMore;
  std::vector<hasMoreCard> Cards;
  static constexpr const char* json_name = "hasMoreData";
  static constexpr auto json_fields() {
    return std::tuple{field("has_more", &hasMoreData::HasMore), field("cart_view_card", &hasMoreData::Cards)};
  }
};

struct hasMoreAnswer {
  hasMoreData Data;
  static constexpr const char* json_name = "hasMoreAnswer";
  static constexpr auto json_fields() { return std::tuple{field("data", &hasMoreAnswer::Data)}; }
};

}  // namespace

std::int64_t requestPage(const Value& req) {
  auto env = readLoose<reqEnvelope>(req);
  if (env.Body.empty()) return 1;
  auto body = base::json::parse(env.Body);
  if (!body) return 1;
  auto pf = readLoose<pageFields>(*body);
  // The first positive value wins, in this order: page 0 with page_no 3 gives 3. With none, or
  // with a body that is missing or unreadable, the page is 1, the value on which cartPage starts a
  // new listing.
  for (std::int64_t p : {pf.Page, pf.PageNo, pf.PageNum}) {
    if (p > 0) return p;
  }
  return 1;
}

bool cartHasMore(std::string_view answer) {
  auto v = base::json::parse(answer);
  if (!v) return false;
  hasMoreAnswer a;
  if (base::json::from_value(*v, a)) return false;
  // The first card's own flag decides even when it is false. The flag on "data" is asked only when
  // the card has none, and with neither the answer is false.
  if (!a.Data.Cards.empty() && a.Data.Cards.front().HasMore) return *a.Data.Cards.front().HasMore;
  return a.Data.HasMore.value_or(false);
}

// Products

Extraction extractProducts(std::string_view answer) {
  Extraction cards = mapCards(answer);
  // Nothing is lost by going on when this is false, since walkCards adds a product only after
  // setting cartAnswer.
  if (cards.cartAnswer) return cards;
  Extraction out;
  auto v = base::json::parse(answer);
  if (!v) return out;
  std::set<std::string> seen;
  walkGeneric(*v, seen, out.products);
  return out;
}

Extraction mapCards(std::string_view answer) {
  Extraction out;
  auto v = base::json::parse(answer);
  if (!v || !v->is_object()) return out;
  // The last member named "data" in any letter case, as a record field would take it.
  const Value* data = nullptr;
  for (const auto& [k, child] : v->items()) {
    if (base::equal_fold_ascii(k, "data")) data = &child;
  }
  if (!data) return out;
  std::set<std::string> ids;
  walkCards(*data, 0, out, ids);
  // An empty cart has no card to recognise it by, so the key's name in the raw text is enough.
  // This lets syncCart see a cart without products instead of treating the answer as a stray one.
  if (!out.cartAnswer && answer.find("cart_view_card") != std::string_view::npos) out.cartAnswer = true;
  return out;
}

std::optional<types::Product> mapCard(const Value& obj) {
  const Value* card = &obj;
  // A card may be wrapped in "product_card". The ids and all other fields are then read from the
  // inner object alone.
  if (const Value* inner = member(obj, "product_card"); inner && inner->is_object()) card = inner;
  if (!card->is_object()) return std::nullopt;
  if (member(*card, "base_product_info")) return mapCartCard(*card);
  return mapSelectionCard(*card);
}

std::vector<types::Product> mapProductArray(const Value& arr, std::set<std::string>& seen) {
  std::vector<types::Product> out;
  // An array longer than kMaxProductsArr is skipped whole, not cut to size.
  if (!arr.is_array() || arr.empty() || arr.size() > kMaxProductsArr) return out;
  for (const Value& e : arr) {
    if (!e.is_object()) continue;
    std::string id = lookup(e, kIdKeys);
    std::string title = base::trim_space(lookup(e, kTitleKeys));
    if (id.empty() || title.empty()) continue;
    types::Product p;
    p.ID = std::string(kBuyinPrefix) + shortHash(id);
    // Comes after the id and title check, so an entry without a title does not use up the ID for a
    // complete one later. The set belongs to the caller and spans all arrays of a walk.
    if (!seen.insert(p.ID).second) continue;
    p.Title = std::move(title);
    std::vector<std::string> points;
    if (std::string cos = lookup(e, kCosKeys); !cos.empty()) points.push_back("佣金:" + normalizeRatio(cos));
    if (std::string sales = lookup(e, kSalesKeys); !sales.empty()) points.push_back("月销:" + sales);
    if (std::string shop = lookup(e, kShopKeys); !shop.empty()) points.push_back("店铺:" + shop);
    p.SellingPoints = join(points, "，");
    p.Price = normalizePrice(lookup(e, kPriceKeys));
    p.Notes = "百应ID:" + id;
    out.push_back(std::move(p));
  }
  return out;
}

std::string lookup(const Value& obj, const std::vector<std::string_view>& keys) {
  // All keys are tried on the object itself before any child, so a general key here beats a
  // specific one below: {"name":"x","product":{"product_name":"y"}} gives "x".
  if (std::string s = firstString(obj, keys); !s.empty()) return s;
  if (!obj.is_object()) return "";
  // Looks exactly one level down and only into objects; arrays and deeper levels are not searched.
  for (const auto& [k, child] : obj.items()) {
    if (!child.is_object()) continue;
    if (std::string s = firstString(child, keys); !s.empty()) return s;
  }
  return "";
}

std::string firstString(const Value& obj, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    const Value* v = member(obj, key);
    if (!v) continue;
    // A number ends the search even when it is 0, which gives "0". A blank string does not, and
    // the next key is tried; other strings are returned untrimmed.
    if (v->is_number()) return trimFloat(v->get<double>());
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (!base::trim_space(s).empty()) return s;
    }
  }
  return "";
}

std::string anyText(const Value& v) {
  if (v.is_number()) return trimFloat(v.get<double>());
  if (v.is_string()) return base::trim_space(v.get_ref<const std::string&>());
  return "";
}

std::string money::text() const {
  std::string s = Integer;
  if (!Decimal.empty()) s += "." + Decimal;
  // Origin is used only when no digits were given as text: Integer "19" with Decimal "9" and a
  // bare Origin of 1990 both give "19.9". With nothing at all the result is empty, without the
  // Suffix, so callers can test for it.
  if (s.empty()) {
    if (Origin == 0) return "";
    s = trimFloat(Origin / 100);
  }
  return s + Suffix;
}

// Numbers

std::string normalizePrice(std::string_view in) {
  std::string s = base::trim_space(in);
  if (s.empty()) return s;
  // Any of these marks shows a text that is already a price or a range, such as "19.9-29.9", and
  // it is kept as it stands.
  for (std::string_view mark : {"¥", "￥", "元", ".", "~", "-"}) {
    if (s.find(mark) != std::string::npos) return s;
  }
  auto n = parseDecimal(s);
  // A bare whole number from 100 up is taken as fen: "1990" becomes "19.9", while "99" stays "99".
  if (n && *n == std::trunc(*n) && *n >= 100) return trimFloat(*n / 100);
  return s;
}

std::string normalizeRatio(std::string_view in) {
  std::string s = base::trim_space(in);
  if (s.ends_with('%')) return s;
  auto n = parseDecimal(s);
  if (!n) return s;
  // The size decides the unit: 2000 is hundredths of a percent and gives "20%", 0.2 is a fraction
  // and gives "20%", and 20 is already a percentage. The borders fall so that 100 and 1 both give
  // "100%".
  if (*n > 100) return trimFloat(*n / 100) + "%";
  if (*n <= 1) return trimFloat(*n * 100) + "%";
  return trimFloat(*n) + "%";
}

std::string trimFloat(double x) {
  int len = std::snprintf(nullptr, 0, "%.2f", x);
  if (len <= 0) return "";
  // The first call only measures, because a large double can need hundreds of digits. The extra
  // byte is for the terminating null that snprintf writes, and the resize below removes it.
  std::string s(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.2f", x);
  // Two decimals are always present, so the stripping of zeros stops at the point at the latest:
  // "100.00" becomes "100" and not "1", and "19.90" becomes "19.9".
  s.resize(static_cast<std::size_t>(len));
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Twelve hex digits are 48 bits of the SHA-1. Stored IDs contain them, so a change of length or
// hash would make products already stored look absent from the cart.
std::string shortHash(std::string_view s) { return base::sha1_hex(s).substr(0, 12); }

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, so half a second before the epoch gives -1 and not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes and is written as "+05:30".
  long off = lt.tm_gmtoff / 60;  // whole minutes
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the split, since / and % on a negative value would both give
  // negative parts: -210 is written as "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

// The store side

std::int64_t syncCart(CaptureBuffer& buf, store::Store* st, std::int64_t page, bool hasMore,
                      const std::vector<types::Product>& products, bool cartAnswer) {
  std::vector<std::string> ids;
  ids.reserve(products.size());
  for (const auto& p : products) ids.push_back(p.ID);
  // Only cart answers may advance or close the listing. Other products just add their IDs to an
  // open one, which protects them from the deletion below.
  if (!cartAnswer) {
    buf.cartStray(ids);
    return 0;
  }
  auto cart = buf.cartPage(page, hasMore, ids);
  // There is no set until the last page arrives. The listing is advanced before st is tested, so
  // it is gathered and closed even without a store.
  if (!cart || !st) return 0;
  auto stored = st->ListProducts();
  if (!stored) return 0;
  std::int64_t removed = 0;
  for (const auto& p : *stored) {
    // Products without the prefix are left alone whatever the cart holds.
    if (!isBuyin(p) || cart->contains(p.ID)) continue;
    // Counted only when the result of DeleteProduct tests false; the loop goes on either way.
    if (!st->DeleteProduct(p.ID)) ++removed;
  }
  return removed;
}

std::int64_t countBuyinProducts(store::Store* st) {
  if (!st) return 0;
  // A missing store and a failed listing both give 0, so 0 does not prove that the store has no
  // such products.
  auto stored = st->ListProducts();
  if (!stored) return 0;
  std::int64_t n = 0;
  for (const auto& p : *stored) n += isBuyin(p) ? 1 : 0;
  return n;
}

std::int64_t purgeBuyinProducts(store::Store* st) {
  if (!st) return 0;
  auto stored = st->ListProducts();
  if (!stored) return 0;
  std::int64_t removed = 0;
  for (const auto& p : *stored) {
    // The prefix test comes first, so DeleteProduct is not called for any other product. As in
    // syncCart, only results that test false are counted.
    if (isBuyin(p) && !st->DeleteProduct(p.ID)) ++removed;
  }
  return removed;
}

}  // namespace buyin
