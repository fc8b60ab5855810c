// The capture buffer and the reading of Buyin answers into products, without a server.
#include "buyin/capture.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "re2/re2.h"

namespace buyin {
namespace capture_test {

using base::json::Value;

// A text that does not parse is reported with its content and gives a null Value, so the test goes
// on and its later checks run against null.
Value J(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Rebuilds the expected product id from the console's key: "buyin-" plus 12 hex characters. It
// leans on shortHash, which has its own check against the known SHA-1 of "abc", so if that check
// fails, look there before chasing wrong ids.
std::string idOf(std::string_view key) { return "buyin-" + shortHash(key); }

TEST(CaptureText, NumbersPricesRatiosMoney) {
  // Rounding to two decimals comes before zeros are dropped: 19.999 becomes 20.00 and then "20",
  // and 0.004 becomes 0.00 and then "0". The row for 100 guards the zeros in front of the point,
  // which must stay.
  struct F {
    double in;
    const char* out;
  } floats[] = {{29.90, "29.9"}, {30, "30"}, {0.004, "0"}, {100, "100"}, {19.999, "20"}, {1.05, "1.05"}, {-2.5, "-2.5"}};
  for (const auto& c : floats) EXPECT_EQ(trimFloat(c.in), c.out) << c.in;

  // One row type serves both tables. In prices, 100 is the smallest whole number read as fen and
  // gives "1", while 99 stays as it is; a point, "¥", "元" or "~" keeps the text unconverted. In
  // ratios the size decides the unit: 0.2 and 1 are fractions (20% and 100%), 20 is a percentage
  // already, and 2000 is divided by 100.
  struct S {
    const char* in;
    const char* out;
  } prices[] = {{"2990", "29.9"}, {" 2990 ", "29.9"}, {"99", "99"}, {"29.9", "29.9"}, {"¥29", "¥29"},
                {"2990元", "2990元"}, {"100~200", "100~200"}, {"100", "1"},  {"abc", "abc"}, {"", ""}},
    ratios[] = {{"0.2", "20%"}, {"20", "20%"}, {"2000", "20%"}, {"15%", "15%"}, {"1", "100%"},
                {"abc", "abc"}, {" 30 ", "30%"}, {"", ""}};
  for (const auto& c : prices) EXPECT_EQ(normalizePrice(c.in), c.out) << c.in;
  for (const auto& c : ratios) EXPECT_EQ(normalizeRatio(c.in), c.out) << c.in;

  // The braces fill Origin, Integer, Decimal and Suffix in that order. Without an integer part the
  // 1990 fen are used, giving 19.9, and a suffix with no amount before it gives an empty text.
  EXPECT_EQ((money{0, "19", "90", "起"}).text(), "19.90起");
  EXPECT_EQ((money{1990, "", "", "起"}).text(), "19.9起");
  EXPECT_EQ((money{0, "", "", "起"}).text(), "");
  EXPECT_EQ((money{1990, "25", "", ""}).text(), "25");  // integer wins over origin

  EXPECT_EQ(shortHash("abc"), "a9993e364706");  // SHA-1 "a9993e36 4706816a ..."
  EXPECT_EQ(anyText(J("98")), "98");
  EXPECT_EQ(anyText(J("\" 98% \"")), "98%");
  EXPECT_EQ(anyText(J("true")), "");
}

TEST(CaptureText, AddressesPagesAndHasMore) {
  EXPECT_EQ(briefURL("https://h/a/b?x=1?y"), "https://h/a/b");
  EXPECT_EQ(briefURL("https://h/a"), "https://h/a");
  // Letter case does not matter in the path.
  EXPECT_TRUE(productEndpoint("https://buyin.x/api/SELECTION_CART_PC_API/Card/list?a=1"));
  EXPECT_FALSE(productEndpoint("https://buyin.x/api/search?q=/selection_cart_pc_api/card/"));  // only the path counts
  // The path has to hold "card" as a whole segment, so "cardlist" does not match although it
  // begins the same way.
  EXPECT_FALSE(productEndpoint("https://buyin.x/api/selection_cart_pc_api/cardlist"));

  // The request's body is itself JSON kept as a text, so it is parsed a second time. The keys are
  // tried in turn until one holds a positive number: with page 0, page_no 2 and page_num 7 the
  // answer is 2. A body that is no JSON object, or has no usable number, means page 1.
  struct P {
    const char* req;
    std::int64_t page;
  } pages[] = {
      {"null", 1},
      {"{}", 1},
      {R"("text")", 1},
      {R"({"body":5})", 1},
      {R"({"body":"{\"page\":3}"})", 3},
      {R"({"body":"{\"page\":0,\"page_no\":2,\"page_num\":7}"})", 2},
      {R"({"body":"{\"page\":\"3\",\"page_num\":4}"})", 4},  // a text at one key is skipped
      {R"({"body":"{\"page\":-2}"})", 1},
      {R"({"body":"page=3"})", 1},
      {R"({"body":"[3]"})", 1},
  };
  for (const auto& c : pages) EXPECT_EQ(requestPage(J(c.req)), c.page) << c.req;

  // The flag on the first card overrides the one on "data", and the latter counts when there is no
  // card or the card has no flag. One value of the wrong type makes the whole answer unreadable,
  // so "yes" gives false even though the card says true.
  struct H {
    const char* answer;
    bool more;
  } more[] = {
      {R"({"data":{"has_more":false,"cart_view_card":[{"has_more":true}]}})", true},  // the first card wins
      {R"({"data":{"has_more":true,"cart_view_card":[{"has_more":false}]}})", false},
      {R"({"data":{"has_more":true,"cart_view_card":[{}]}})", true},
      {R"({"data":{"has_more":true,"cart_view_card":[]}})", true},
      {R"({"data":{}})", false},
      {R"({"data":{"has_more":"yes","cart_view_card":[{"has_more":true}]}})", false},  // wrong type: unreadable
      {R"({"data":{"cart_view_card":[1]}})", false},
      {"<html>", false},
      {"[]", false},
  };
  for (const auto& c : more) EXPECT_EQ(cartHasMore(c.answer), c.more) << c.answer;
}

// A cart card with the parts the reader uses. Amounts are in fen (2990 is 29.9 yuan, 598 is 5.98)
// and the ratio 2000 stands for 20%. The padded title, the empty price_text and third_name, and
// the repeated and empty tags each exercise a cleaning or fallback step.
const char* const kCartCard = R"({
  "product_id": "3600001", "promotion_id": "99001",
  "base_product_info": {"title": "  保温杯 500ml ", "cover": " https://img/c.jpg ", "price": 2990,
    "price_text": "", "detail_url": "https://haohuo/d?id=1",
    "new_category_id": {"first_name": "家居", "second_name": "杯具", "third_name": ""}},
  "business_operation_info": {"cos_fee": 598, "cos_ratio": 2000, "cos_ratio_text": "专属",
    "monthly_sale": 1234, "good_ratio": "98%"},
  "base_shop_info": {"shop_name": "杯子店", "exp_score": 4.8},
  "tag_info": {"text_product_tag": [{"text": {"text": " 包邮 "}}, {"text": {"text": "包邮"}},
                                    {"text": {"text": ""}}, {"text": {"text": "七天无理由"}}]}
})";

TEST(CaptureCards, CartCardEveryPart) {
  auto p = mapCard(J(kCartCard));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, idOf("3600001"));
  EXPECT_EQ(p->Title, "保温杯 500ml");
  EXPECT_EQ(p->Price, "29.9");
  // The empty price_text gives way to the label 到手价, the two 包邮 tags become one after trimming,
  // and the category falls back from the empty third name to the second. The whole string is
  // compared, so the order of the parts and their separators are fixed here too.
  EXPECT_EQ(p->SellingPoints, "到手价29.9元；标签：包邮/七天无理由；类目：杯具；好评率98%");
  EXPECT_EQ(p->Notes,
            "佣金20%(¥5.98) 专属｜月销1234｜店铺:杯子店(体验分4.8)｜百应ID:3600001｜推广ID:99001｜链接:https://haohuo/d?id=1");
  EXPECT_EQ(p->Image, "https://img/c.jpg");

  // Variations of single keys: the entries they give.
  struct C {
    const char* what;
    const char* card;
    // A price of 0 counts as no price. So does the text "2990" in a card, where a number is
    // expected; that costs the price alone, and the shop name is still read.
    const char* price;
    // A numeric rating gets the percent sign added, so 98 reads like the text "98%". With no
    // price, tag, category or rating the field stays empty.
    const char* points;
    // The 百应ID entry is written even when product_id is absent, then with nothing after the colon.
    // The promotion id follows when it differs from the product id; with both "5" it is left out.
    // A fee without a ratio gives no commission entry.
    const char* notes;
  } cases[] = {
      {"price with label", R"({"product_id":"1","base_product_info":{"title":"t","price":2990,"price_text":"券后价"}})",
       "29.9", "券后价29.9元", "百应ID:1"},
      {"no price", R"({"product_id":"1","base_product_info":{"title":"t","price":0}})", "", "", "百应ID:1"},
      {"commission without text",
       R"({"product_id":"1","base_product_info":{"title":"t"},"business_operation_info":{"cos_ratio":2000,"cos_fee":500,"cos_ratio_text":""}})",
       "", "", "佣金20%(¥5)｜百应ID:1"},
      {"fee without ratio", R"({"product_id":"1","base_product_info":{"title":"t"},"business_operation_info":{"cos_fee":500}})",
       "", "", "百应ID:1"},
      {"rating as number", R"({"product_id":"1","base_product_info":{"title":"t"},"business_operation_info":{"good_ratio":98}})",
       "", "好评率98%", "百应ID:1"},
      {"promotion key only", R"({"promotion_id":"77","base_product_info":{"title":"t"}})", "", "",
       "百应ID:｜推广ID:77"},
      {"same promotion id", R"({"product_id":"5","promotion_id":"5","base_product_info":{"title":"t"}})", "", "",
       "百应ID:5"},
      {"wrong type keeps the rest",
       R"({"product_id":"1","base_product_info":{"title":"t","price":"2990","cover":7},"base_shop_info":{"shop_name":"s","exp_score":[1]}})",
       "", "", "店铺:s｜百应ID:1"},
      {"first category name", R"({"product_id":"1","base_product_info":{"title":"t","new_category_id":{"first_name":"家居"}}})",
       "", "类目：家居", "百应ID:1"},
  };
  for (const auto& c : cases) {
    auto got = mapCard(J(c.card));
    // Ends the test when the card was not mapped, since the lines below dereference the optional.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->Price, c.price) << c.what;
    EXPECT_EQ(got->SellingPoints, c.points) << c.what;
    EXPECT_EQ(got->Notes, c.notes) << c.what;
  }
  // With no product_id the hash is taken from the promotion id.
  EXPECT_EQ(mapCard(J(R"({"promotion_id":"77","base_product_info":{"title":"t"}})"))->ID, idOf("77"));

  // Not mapped: no title after trimming, no key, a title of another type.
  for (const char* bad : {R"({"product_id":"1","base_product_info":{"title":"  "}})",
                          R"({"base_product_info":{"title":"t"}})",
                          R"({"product_id":"","promotion_id":"","base_product_info":{"title":"t"}})",
                          R"({"product_id":"1","base_product_info":{"title":5}})",
                          R"({"product_id":1,"base_product_info":{"title":"t"}})"}) {
    // The last row shows that the card reader wants its key as a text: the number 1 is no key
    // here, although the generic reader accepts numeric ids.
    EXPECT_FALSE(mapCard(J(bad))) << bad;
  }
}

TEST(CaptureCards, SelectionCardEveryPart) {
  // The selection layout nests its parts under base_model and gives amounts as money objects,
  // either as integer and decimal texts or as an origin in fen.
  const char* card = R"({
    "product_id": "42", "promotion_id": "43",
    "base_model": {
      "product_info": {"name": " 防晒霜 ", "detail_url": "https://d/42",
        "main_img": {"url_list": [" https://img/1.jpg", "https://img/2.jpg"]},
        "category": {"second_category": {"category_name": "护肤"}, "third_category": {"category_name": "防晒"}},
        "month_sale": {"origin": 5600}},
      "promotion_info": {"cos_info": {"cos": {"cos_fee": {"integer": "3", "decimal": "98"},
                                              "cos_ratio": {"integer": "20", "suffix": "%"}},
                                      "cos_ratio_text": "高佣"}},
      "marketing_info": {"price_desc": {"price": {"integer": "19", "decimal": "9"},
                                        "regular_price": {"origin": 2990}, "price_text": "券后"}},
      "shop_info": {"shop_name": "美妆店", "shop_score_info": {"shop_score": {"score": 4.85}}},
      "tag_info": {"second_tags": [{"text": {"text": "爆款"}}]}},
    "custom_model": {"selection_square_model": {"sell_point": "  清爽不油  "}}
  })";
  auto p = mapCard(J(card));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, idOf("42"));
  EXPECT_EQ(p->Title, "防晒霜");
  EXPECT_EQ(p->Price, "19.9");
  // The regular price, 2990 fen or 29.9 yuan, is added in brackets because it differs from 19.9.
  // The third category is preferred to the second, and the trimmed sell point comes last.
  EXPECT_EQ(p->SellingPoints, "券后19.9元（原价29.9元）；标签：爆款；类目：防晒；清爽不油");
  EXPECT_EQ(p->Notes, "佣金20%(¥3.98) 高佣｜月销5600｜店铺:美妆店(4.85分)｜百应ID:42｜推广ID:43｜链接:https://d/42");
  EXPECT_EQ(p->Image, " https://img/1.jpg");  // the picture address is taken as it is

  struct C {
    const char* what;
    const char* card;
    // When the card has just a regular price, that becomes the price, and no 原价 is added.
    const char* price;
    // A regular price of 1990 fen formats to the same 19.9 as the price, so the brackets are left
    // out. An empty name in base_model lets the parts directly on the card take over, and a sell
    // point that is a list is ignored without losing the card. The last row shows mapCard
    // unwrapping product_card by itself.
    const char* points;
  } cases[] = {
      {"same regular price",
       R"({"product_id":"1","base_model":{"product_info":{"name":"t"},"marketing_info":{"price_desc":{"price":{"integer":"19","decimal":"9"},"regular_price":{"origin":1990}}}}})",
       "19.9", "到手价19.9元"},
      {"only the regular price",
       R"({"product_id":"1","base_model":{"product_info":{"name":"t"},"marketing_info":{"price_desc":{"regular_price":{"origin":2990}}}}})",
       "29.9", "到手价29.9元"},
      {"keys directly on the card",
       R"({"product_id":"1","base_model":{"product_info":{"name":""}},"product_info":{"name":"直接","category":{"second_category":{"category_name":"二级"}}},"marketing_info":{"price_desc":{"price":{"origin":500}}}})",
       "5", "到手价5元；类目：二级"},
      {"sell point of another type", R"({"product_id":"1","product_info":{"name":"t"},"custom_model":{"selection_square_model":{"sell_point":["x"]}}})",
       "", ""},
      {"inside a product card", R"({"product_card":{"product_id":"1","product_info":{"name":"t"}}})", "", ""},
  };
  for (const auto& c : cases) {
    auto got = mapCard(J(c.card));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->Price, c.price) << c.what;
    EXPECT_EQ(got->SellingPoints, c.points) << c.what;
  }
  // With a usable name in both places, base_model wins.
  EXPECT_EQ(mapCard(J(R"({"product_id":"1","base_model":{"product_info":{"name":"直接"}},"product_info":{"name":"另一个"}})"))->Title,
            "直接");
  EXPECT_FALSE(mapCard(J(R"({"product_id":"1","product_info":{"name":" "}})")));
}

// A cart answer of the console: cards wrapped in product cards inside the cart view.
std::string cartAnswer(const std::vector<std::string>& cards, bool hasMore) {
  std::string list;
  // Each card is pasted in as raw JSON and so has to be a complete object; the comma goes before
  // every card but the first.
  for (const auto& c : cards) list += (list.empty() ? "" : ",") + std::string(R"({"product_card":)") + c + "}";
  std::string more = hasMore ? "true" : "false";
  // The flag is written on "data" and on the cart view alike, so both levels agree whichever one a
  // reader consults.
  return R"({"code":0,"data":{"has_more":)" + more + R"(,"cart_view_card":[{"has_more":)" + more +
         R"(,"card_list":[)" + list + "]}]}}";
}

// The smallest cart card that maps. Id and title are pasted in unescaped, so they must not contain
// quotes or backslashes.
std::string card(const std::string& id, const std::string& title) {
  return R"({"product_id":")" + id + R"(","base_product_info":{"title":")" + title + R"(","price":1990}})";
}

TEST(CaptureCards, AnswerWalk) {
  // Two cards with one key give one product; order is the answer's.
  auto ex = mapCards(cartAnswer({card("1", "一"), card("2", "二"), card("1", "一again")}, false));
  EXPECT_TRUE(ex.cartAnswer);
  ASSERT_EQ(ex.products.size(), 2u);
  // The first card with a key is kept; the later "一again" neither replaces it nor adds a second
  // product.
  EXPECT_EQ(ex.products[0].Title, "一");
  EXPECT_EQ(ex.products[1].ID, idOf("2"));

  struct C {
    const char* what;
    std::string answer;
    // Kept apart from the count because syncCart treats the two kinds of empty answer differently:
    // an empty cart is a cart answer and can lead to deletions, an error answer is not and deletes
    // nothing. An answer whose data is null still counts when "cart_view_card" occurs in it, here
    // even as a value.
    bool cart;
    std::size_t n;
  } cases[] = {
      {"empty cart", R"({"data":{"has_more":false,"cart_view_card":[]}})", true, 0},
      {"cards at the deepest level", R"({"data":{"a":{"b":{"c":{"d":[)" + card("1", "t") + "]}}}}}", true, 1},
      {"cards one level too deep", R"({"data":{"a":{"b":{"c":{"d":{"e":[)" + card("1", "t") + "]}}}}}}", false, 0},
      {"data in capitals", R"({"DATA":{"list":[)" + card("1", "t") + "]}}", true, 1},
      {"error answer", R"({"code":10008,"msg":"系统繁忙","data":null})", false, 0},
      {"error answer with empty data", R"({"code":1,"data":{}})", false, 0},
      {"no data", R"({"cart_view_card":[]})", false, 0},
      {"null data in a cart answer", R"({"data":null,"extra":"cart_view_card"})", true, 0},
      {"no JSON", "<html>502</html>", false, 0},
      {"not an object", "[1,2]", false, 0},
  };
  for (const auto& c : cases) {
    auto got = mapCards(c.answer);
    EXPECT_EQ(got.cartAnswer, c.cart) << c.what;
    EXPECT_EQ(got.products.size(), c.n) << c.what;
  }
}

// The ids run from g<from> upwards without repeats, so dropping duplicates cannot lower the count
// that the array bound is tested with.
std::string productArray(int n, int from = 0) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"goods_id":"g)") + std::to_string(from + i) + R"(","goods_name":"商品)" +
           std::to_string(from + i) + R"("})";
  }
  return out + "]";
}

TEST(CaptureGeneric, ArraysAnywhere) {
  // Seven of the elements are objects or stray values that test skipping: the empty productId, the
  // text and the number 5 give nothing, and the second A1 is dropped although it sits in another
  // array, because seen ids are shared across the answer.
  auto ex = extractProducts(R"({"code":0,"result":{"items":[
      {"productId":"A1","name":" 台灯 ","price":"2990","cos_ratio":"0.25","sales":"1.2万","shop":{"shop_name":"灯店"}},
      {"productId":"A2","title":"","name":"无名"},
      {"productId":"","title":"无号"},
      "text", 5],
    "more":{"list":[{"goods_id":"A1","goods_name":"重复"},{"goodsId":7,"goodsName":"数字号","priceStr":"¥9.9"}]}}})");
  EXPECT_FALSE(ex.cartAnswer);
  ASSERT_EQ(ex.products.size(), 3u);
  const auto& lamp = ex.products[0];
  EXPECT_EQ(lamp.ID, idOf("A1"));
  EXPECT_EQ(lamp.Title, "台灯");
  // Unlike in a card, a price given as text is accepted here and read as fen: "2990" gives 29.9.
  EXPECT_EQ(lamp.Price, "29.9");
  // The ratio 0.25 becomes 25%, and the shop name is found one level down, inside the "shop"
  // object.
  EXPECT_EQ(lamp.SellingPoints, "佣金:25%，月销:1.2万，店铺:灯店");
  EXPECT_EQ(lamp.Notes, "百应ID:A1");
  EXPECT_EQ(ex.products[1].Title, "无名");  // an empty "title" goes on to "name"
  EXPECT_EQ(ex.products[2].ID, idOf("7"));  // a number id as trimFloat
  EXPECT_EQ(ex.products[2].Price, "¥9.9");

  // The array bound: 500 elements are read, 501 are not (nor their elements' arrays).
  EXPECT_EQ(extractProducts(R"({"data":{"list":)" + productArray(500) + "}}").products.size(), 500u);
  EXPECT_TRUE(extractProducts(R"({"data":{"list":)" + productArray(501) + "}}").products.empty());
  // Nested arrays are walked; no depth limit.
  EXPECT_EQ(extractProducts("[[[[[[[[" + productArray(2) + "]]]]]]]]").products.size(), 2u);
  EXPECT_TRUE(extractProducts("not json").products.empty());
}

// A hand-set clock.
struct FakeClock {
  // Shared with the functions that clock() hands out, so advance() also moves the time of a buffer
  // built earlier; a plain value would be frozen in their copies.
  std::shared_ptr<std::chrono::seconds> offset = std::make_shared<std::chrono::seconds>(0);
  std::chrono::system_clock::time_point wall0 = std::chrono::system_clock::from_time_t(1700000000);
  // Both clocks run on the same offset, so wall time and heartbeat age move together.
  base::TimeSource clock() const {
    return base::TimeSource([o = offset] { return std::chrono::steady_clock::time_point{} + *o; },
                            [o = offset, w = wall0] { return w + *o; });
  }
  void advance(std::chrono::seconds d) const { *offset += d; }
};

TEST(CaptureBuffer, KeepsTheNewestCaptures) {
  CaptureBuffer b;
  EXPECT_EQ(b.stats().total, 0);
  EXPECT_EQ(b.stats().lastAt, "");
  // Five more than the buffer holds, so u0 to u4 drop out while the total still counts all 65.
  for (int i = 0; i < 65; ++i) b.add({"u" + std::to_string(i), "", {}, "t" + std::to_string(i), i});
  auto items = b.list();
  ASSERT_EQ(items.size(), kMaxCaptures);
  EXPECT_EQ(items.front().URL, "u5");
  EXPECT_EQ(items.back().URL, "u64");
  EXPECT_EQ(b.stats().total, 65);
  EXPECT_EQ(b.stats().lastAt, "t64");
  // "req" is left out when null.
  EXPECT_EQ(base::json::marshal(items.back()), R"({"url":"u64","body":"","at":"t64","products":64})");
  capturedItem withReq{"u", "b", J(R"({"body":"x"})"), "t", 0};
  EXPECT_EQ(base::json::marshal(withReq), R"({"url":"u","body":"b","req":{"body":"x"},"at":"t","products":0})");
}

TEST(CaptureBuffer, HeartbeatWindow) {
  FakeClock fc;
  CaptureBuffer b(fc.clock());
  auto w = b.heartbeat();
  EXPECT_FALSE(w.open);
  EXPECT_FALSE(w.loggedIn);

  EXPECT_TRUE(b.setHeartbeat("https://buyin.jinritemai.com/dashboard", false));
  EXPECT_FALSE(b.setHeartbeat("https://buyin.jinritemai.com/dashboard", false));  // unchanged
  // The limit is exclusive: at 24 seconds the window is open, and one second later, at exactly 25,
  // it is closed and loggedIn falls with it.
  fc.advance(std::chrono::seconds(24));
  w = b.heartbeat();
  EXPECT_TRUE(w.open);
  EXPECT_TRUE(w.loggedIn);
  fc.advance(std::chrono::seconds(1));
  w = b.heartbeat();
  EXPECT_FALSE(w.open);
  EXPECT_FALSE(w.loggedIn);

  struct C {
    const char* url;
    // True means the page shows a sign-in screen, which rules out loggedIn whatever the address
    // is.
    bool login;
    bool loggedIn;
  } cases[] = {
      {"https://buyin.jinritemai.com/dashboard", true, false},
      {"https://sso.douyin.com/passport/web", false, false},
      {"https://buyin.jinritemai.com/mpa/LOGIN?x", false, false},
      {"", false, false},
      {"https://buyin.jinritemai.com/dashboard/merch-picking-library", false, true},
  };
  for (const auto& c : cases) {
    // Each call renews the heartbeat time, so the window that had just run out is open again for
    // every row and the address and flag alone decide loggedIn.
    b.setHeartbeat(c.url, c.login);
    w = b.heartbeat();
    EXPECT_TRUE(w.open) << c.url;
    EXPECT_EQ(w.loggedIn, c.loggedIn) << c.url;
  }
}

TEST(CaptureBuffer, CartPages) {
  CaptureBuffer b;
  // Page 2 with no cart being read starts one; page 1 starts over.
  EXPECT_FALSE(b.cartPage(2, true, {"a"}));
  // Starting over discards "a", which is why it is absent from the finished cart below.
  EXPECT_FALSE(b.cartPage(1, true, {"b"}));
  b.cartStray({"s"});
  auto cart = b.cartPage(2, false, {"c"});
  ASSERT_TRUE(cart);
  EXPECT_EQ(*cart, (std::set<std::string>{"b", "s", "c"}));
  // The set was taken: the next last page syncs with its own ids only; a stray alone starts nothing.
  b.cartStray({"x"});
  // The stray "x" found no cart to join and was dropped. Page 3 then starts a set and, being the
  // last page, finishes it in the same call.
  cart = b.cartPage(3, false, {"d"});
  ASSERT_TRUE(cart);
  EXPECT_EQ(*cart, (std::set<std::string>{"d"}));
}

TEST(CaptureBuffer, CaptureTimeIsLocalRfc3339) {
  FakeClock fc;
  CaptureBuffer b(fc.clock());
  // The extra 700 ms tell cutting from rounding: rounding would give the next second and fail the
  // comparison with wall0.
  std::string at = rfc3339Local(b.now() + std::chrono::milliseconds(700));
  EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << at;
  // Parsing the text back compares instants, so the test holds in whatever time zone it runs.
  auto back = base::parse_rfc3339(at);
  ASSERT_TRUE(back.ok()) << at;
  EXPECT_EQ(*back, fc.wall0);  // whole seconds, the same instant
}

}  // namespace capture_test
}  // namespace buyin
