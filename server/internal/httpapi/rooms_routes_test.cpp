// The room routes and the script generation jobs, over a real database.
#include <gtest/gtest.h>

#include "httpapi/rooms_rig_test.h"

namespace httpapi::roomtest {
namespace rooms_routes_test {

// One room is followed from creation to deletion, and each step reads what the one before it left,
// so the order of the calls matters. ASSERT guards the replies whose JSON is parsed next, since
// going on with an error body would only add misleading failures.
TEST(RoomRoutes, CreateReadUpdateDelete) {
  Rig rig;
  // The body carries an id, a createdAt and a null hostIds on purpose: the first two must give way
  // to the server's own values, and the null must come back as an empty array. The blanks around
  // the name must be trimmed.
  auto created = rig.call("POST", "/api/rooms",
                          R"({"id":"mine","name":"  早场 ","theme":"秋冬","createdAt":5,"hostIds":null})");
  ASSERT_EQ(created.code, 201) << created.body;
  EXPECT_EQ(created.contentType, "application/json");
  Value room = created.json();
  const std::string id = room["id"];
  EXPECT_TRUE(id.rfind("room", 0) == 0) << id;
  EXPECT_EQ(room["name"], "早场");
  EXPECT_EQ(room["loopMode"], "sequence");
  EXPECT_EQ(room["hostIds"], Value::array());
  EXPECT_NE(room["createdAt"], 5);

  auto got = rig.call("GET", "/api/rooms/" + id);
  ASSERT_EQ(got.code, 200);
  Value detail = got.json();
  EXPECT_EQ(detail["theme"], "秋冬");
  EXPECT_EQ(detail["displayStatus"], "draft");
  EXPECT_EQ(detail["products"], Value::array());
  EXPECT_EQ(detail["lastSession"], nullptr);
  EXPECT_EQ(detail["cover"], "");

  // The body replaces every field.
  auto put = rig.call("PUT", "/api/rooms/" + id, R"({"name":"x"})");
  ASSERT_EQ(put.code, 200) << put.body;
  Value saved = put.json();
  EXPECT_EQ(saved["id"], id);
  // The PUT body names no createdAt, yet the stored one has to survive, while the theme, equally
  // absent, falls back to empty. Comparing with the value from the create reply tells the two
  // treatments apart.
  EXPECT_EQ(saved["createdAt"], room["createdAt"]);
  EXPECT_EQ(saved["theme"], "");
  EXPECT_EQ(saved["plannedAt"], 0);
  EXPECT_EQ(saved["loopMode"], "sequence");
  EXPECT_EQ(saved["hostIds"], Value::array());

  auto list = rig.call("GET", "/api/rooms");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["name"], "x");
  EXPECT_EQ(list.json()[0]["productCount"], 0);

  EXPECT_EQ(rig.call("DELETE", "/api/rooms/" + id).code, 204);
  auto again = rig.call("DELETE", "/api/rooms/" + id);
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.error(), "直播间不存在");
  // The raw body is compared so that an empty list is known to be written as an array, not as
  // null.
  EXPECT_EQ(rig.call("GET", "/api/rooms").body, "[]\n");
}

// All refused requests run in turn against the same room, which holds one product and one script
// line. A request that was wrongly accepted, even in part, would show in the store checks after
// the loop.
TEST(RoomRoutes, RefusalsKeepWhatIsStored) {
  Rig rig;
  auto a = rig.product("保温杯");
  auto b = rig.product("手机壳");
  const std::string id = rig.room(R"({"name":"早场"})");
  // Only a joins the room; b exists in the store but stays outside. That lets the table tell a
  // product that does not exist from one that is merely not in this room.
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + id + "/products", R"([{"productId":")" + a.ID + R"("}])").code, 200);
  rig.script(id, a.ID, {"原来的话术"});
  // Both fragments leave their JSON object open, so a case can close it with a brace or first
  // append a field such as isFocus.
  const std::string pa = R"({"productId":")" + a.ID + R"(")";
  const std::string pb = R"({"productId":")" + b.ID + R"(")";
  struct Case {
    const char* method;
    std::string path, body;
    int code;
    std::string text;  // "" when only the status matters (decoder texts)
  };
  const Case cases[] = {
      {"POST", "/api/rooms", R"({"name":" \u3000 "})", 400, "直播间名称不能为空"},
      {"POST", "/api/rooms", R"({"name":"a","loopMode":"random"})", 400, "未知的循环方式: random"},
      {"POST", "/api/rooms", "", 400, ""},
      {"PUT", "/api/rooms/" + id, R"({"name":""})", 400, "直播间名称不能为空"},
      {"PUT", "/api/rooms/nope", R"({"name":"a"})", 404, "直播间不存在"},
      {"GET", "/api/rooms/nope", "", 404, "直播间不存在"},
      {"GET", "/api/rooms/nope/scripts", "", 404, "直播间不存在"},
      {"PUT", "/api/rooms/" + id + "/products", "[" + pa + "},{\"productId\":\"ghost\"}]", 400, "商品不存在: ghost"},
      {"PUT", "/api/rooms/" + id + "/products", "[" + pb + "}," + pb + "}]", 400, "商品重复: " + b.ID},
      {"PUT", "/api/rooms/" + id + "/products", "[" + pa + R"(,"isFocus":true},)" + pb + R"(,"isFocus":true}])", 400,
       "只能设置一个主推商品"},
      {"PUT", "/api/rooms/" + id + "/products", R"({"productId":"x"})", 400, ""},
      {"PUT", "/api/rooms/" + id + "/scripts/" + b.ID, R"({"lines":[{"type":"卖点","text":"新"}]})", 400,
       "该商品不在这个直播间里"},
      {"PUT", "/api/rooms/" + id + "/scripts/" + a.ID, R"({"lines":"x"})", 400, ""},
      {"POST", "/api/rooms/" + id + "/scripts/generate", R"({"productIds":["ghost"]})", 400,
       "商品不在这个直播间里: ghost"},
      {"POST", "/api/rooms/" + id + "/scripts/generate", R"({"productIds":[)", 400, ""},
      {"POST", "/api/rooms/nope/scripts/generate", "", 404, "直播间不存在"},
  };
  for (const auto& c : cases) {
    auto r = rig.call(c.method, c.path, c.body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text) << c.path << " " << c.body;
    }
    // Even the cases without an expected text must carry some error message.
    EXPECT_FALSE(r.error().empty()) << r.body;
  }
  // Nothing changed.
  auto stored = *rig.db->ListRoomProducts(id);
  // The duplicate and double focus cases both named b, so a single entry for a shows that no part
  // of those lists was stored.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ProductID, a.ID);
  auto lines = *rig.db->ListRoomScripts(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, "原来的话术");
  EXPECT_EQ(rig.db->ListRooms()->size(), 1u);
  // The refused generation requests must be turned away before the script writer is called.
  EXPECT_EQ(rig.writer->entered, 0);

  // A room without products has nothing to generate.
  const std::string empty = rig.room(R"({"name":"空"})");
  auto none = rig.call("POST", "/api/rooms/" + empty + "/scripts/generate");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.error(), "直播间还没有商品");
}

// The display status is driven through draft, ready, failed, ended and back to draft by changing
// one condition at a time. Later steps build on the products, lines and sessions stored earlier.
TEST(RoomRoutes, ProductsScriptsAndDisplayStatus) {
  Rig rig;
  auto a = rig.product("保温杯", "https://img/a.png");
  auto b = rig.product("手机壳");
  auto on = rig.host("小美");
  auto off = rig.host("阿强", false);
  const std::string id = rig.room(R"({"name":"早场","hostIds":[")" + off.ID + R"("]})");

  // The order of the list sets the positions: b gets 0 and a gets 1, although a is the focus
  // product. An omitted isFocus is answered as false.
  auto set = rig.call("PUT", "/api/rooms/" + id + "/products",
                      R"([{"productId":")" + b.ID + R"("},{"productId":")" + a.ID + R"(","isFocus":true}])");
  ASSERT_EQ(set.code, 200) << set.body;
  EXPECT_EQ(set.body, R"([{"productId":")" + b.ID + R"(","position":0,"isFocus":false},{"productId":")" + a.ID +
                          R"(","position":1,"isFocus":true}])" + "\n");

  // The first line holds only blanks and is dropped, so the second one takes position 0 rather
  // than 1. Its type and text are both trimmed.
  auto saved = rig.call("PUT", "/api/rooms/" + id + "/scripts/" + b.ID,
                        R"({"lines":[{"type":"开场","text":"  \u3000 "},{"type":" 卖点 ","text":" x "}]})");
  ASSERT_EQ(saved.code, 200) << saved.body;
  Value lines = saved.json();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "x");
  EXPECT_EQ(lines[0]["type"], "卖点");
  EXPECT_EQ(lines[0]["position"], 0);

  auto scripts = rig.call("GET", "/api/rooms/" + id + "/scripts");
  ASSERT_EQ(scripts.code, 200);
  Value sc = scripts.json();
  // Scripts are grouped by product in room order, and a product without lines still gets an entry
  // with an empty array.
  ASSERT_EQ(sc.size(), 2u);
  EXPECT_EQ(sc[0]["productId"], b.ID);
  EXPECT_EQ(sc[0]["lines"].size(), 1u);
  EXPECT_EQ(sc[1]["productId"], a.ID);
  EXPECT_EQ(sc[1]["lines"], Value::array());

  // The room is fetched anew on each call, so every check sees the store change made just before
  // it.
  auto status = [&] { return rig.call("GET", "/api/rooms/" + id).json(); };
  Value d = status();
  EXPECT_EQ(d["displayStatus"], "draft");  // a has no script, the only host is disabled
  EXPECT_EQ(d["productCount"], 2);
  EXPECT_EQ(d["lineCount"], 1);
  EXPECT_EQ(d["cover"], "");  // b comes first and has no image
  ASSERT_EQ(d["products"].size(), 2u);
  EXPECT_EQ(d["products"][1]["title"], "保温杯");
  EXPECT_EQ(d["products"][1]["isFocus"], true);

  rig.script(id, a.ID, {"一", "二"});
  EXPECT_EQ(status()["displayStatus"], "draft");  // still no enabled host
  // A PUT replaces the whole record, so the name is sent again along with the new host. The room's
  // products and scripts are not part of that record and stay.
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + id, R"({"name":"早场","hostIds":[")" + on.ID + R"("]})").code, 200);
  EXPECT_EQ(status()["displayStatus"], "ready");
  // One line of b plus the two just stored for a.
  EXPECT_EQ(status()["lineCount"], 3);

  // Sessions decide between ended and failed.
  types::LiveSession sess;
  sess.RoomID = id;
  sess.StartedAt = 1000;
  sess.Status = "live";
  // The session goes straight into the store and the live loop is never started, which leaves a
  // record that claims to be live with nothing behind it.
  auto made = *rig.db->CreateSession(sess);
  EXPECT_EQ(status()["displayStatus"], "failed");  // "live" while the loop runs no room
  ASSERT_FALSE(rig.db->EndSession(made.ID, "ended", "", 2000));
  d = status();
  EXPECT_EQ(d["displayStatus"], "ended");
  EXPECT_EQ(d["sessionCount"], 1);
  EXPECT_EQ(d["lastSession"]["id"], made.ID);

  // A deleted product no longer counts, its lines neither.
  ASSERT_FALSE(rig.db->DeleteProduct(b.ID));
  ASSERT_FALSE(rig.db->DeleteProduct(a.ID));
  d = status();
  EXPECT_EQ(d["productCount"], 0);
  EXPECT_EQ(d["lineCount"], 0);
  // The ended session is still stored, but a room with no products left counts as a draft again.
  EXPECT_EQ(d["displayStatus"], "draft");
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + id + "/scripts").body, "[]\n");
}

// A job over three products is held in its first writer call to test the claim on the room, then
// let go to test its progress events and stored lines. The second product fails on purpose, which
// must not stop the third.
TEST(RoomRoutes, GenerationJobReportsEveryProductAndHoldsTheRoom) {
  Rig rig;
  rig.watchEvents();
  auto a = rig.product("保温杯");
  auto b = rig.product("手机壳");
  auto c = rig.product("充电宝");
  const std::string id = rig.room(R"({"name":"早场","theme":"秋冬"})");
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + id + "/products",
                     "[{\"productId\":\"" + a.ID + "\"},{\"productId\":\"" + b.ID + "\"},{\"productId\":\"" + c.ID +
                         "\"}]")
                .code,
            200);
  // Every product starts with an old line, so a replaced script can be told from a kept one.
  for (const auto& p : {a, b, c}) rig.script(id, p.ID, {"旧话术"});

  std::vector<std::string> lengths;
  // The writer callback runs in the job's task while the test reads lengths from its own thread,
  // hence the lock on both sides.
  std::mutex mu;
  rig.writer->setRound([&](const base::Context&, const script::Request& req) -> base::Result<script::Round> {
    {
      std::lock_guard lk(mu);
      lengths.push_back(req.Length);
    }
    // The job asks the writer for one product at a time, so the first entry identifies the call.
    const auto& p = req.Products.at(0);
    if (p.Title == "手机壳") return base::Error::make("upstream 502 at https://llm.example.com/v1/chat?api_key=sk-abcdefgh12345");
    script::Round r;
    // The blank second line must be screened out before storing, which is why one line per product
    // is expected below.
    r.Lines = {{"卖点", p.Title + "新话术"}, {"互动", "  "}};
    return r;
  });
  rig.writer->hold = true;
  // A body of blanks counts as no body: all three products are taken, with the standard length.
  auto started = rig.call("POST", "/api/rooms/" + id + "/scripts/generate", "  ");
  ASSERT_EQ(started.code, 202) << started.body;
  EXPECT_EQ(started.contentType, "application/json");
  EXPECT_EQ(started.body, "{\"total\":3}\n");

  // The 202 can arrive before the job reaches the writer. Waiting for the first call makes sure
  // the job is held there while the two conflicting requests are sent.
  ASSERT_TRUE(eventually([&] { return rig.writer->entered >= 1; }));
  auto second = rig.call("POST", "/api/rooms/" + id + "/scripts/generate");
  EXPECT_EQ(second.code, 409);
  EXPECT_EQ(second.error(), "这个直播间正在生成话术");
  auto del = rig.call("DELETE", "/api/rooms/" + id);
  EXPECT_EQ(del.code, 409);
  EXPECT_EQ(del.error(), "直播间话术正在生成,请稍后再删除");
  rig.writer->hold = false;

  ASSERT_TRUE(rig.waitEvent([](const Value& e) {
    return e["type"] == "script.progress" && e["payload"]["done"] == 3;
  }));
  auto progress = rig.eventsOf("script.progress");
  ASSERT_EQ(progress.size(), 3u);
  const std::string ids[] = {a.ID, b.ID, c.ID};
  // Events follow the room's product order, and a failed product counts towards done as well: the
  // event for b has done 2 of 3 together with its error.
  for (int i = 0; i < 3; ++i) {
    const Value& p = progress[i]["payload"];
    EXPECT_EQ(p["roomId"], id);
    EXPECT_EQ(p["productId"], ids[i]);
    EXPECT_EQ(p["done"], i + 1);
    EXPECT_EQ(p["total"], 3);
    if (i == 1) {
      const std::string err = p["error"];
      // The cause of the failure stays readable, while the address path and the key in the
      // writer's error must not reach the event.
      EXPECT_NE(err.find("upstream 502"), std::string::npos) << err;
      EXPECT_EQ(err.find("sk-abcdefgh12345"), std::string::npos) << err;
      EXPECT_EQ(err.find("/v1/chat"), std::string::npos) << err;
    } else {
      EXPECT_EQ(p["error"], "");
    }
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lengths, (std::vector<std::string>{"standard", "standard", "standard"}));
  }
  // The failed product keeps its script; the others have the new, screened one.
  auto sc = rig.call("GET", "/api/rooms/" + id + "/scripts").json();
  ASSERT_EQ(sc.size(), 3u);
  EXPECT_EQ(sc[0]["lines"].size(), 1u);
  EXPECT_EQ(sc[0]["lines"][0]["text"], "保温杯新话术");
  EXPECT_EQ(sc[1]["lines"][0]["text"], "旧话术");
  EXPECT_EQ(sc[2]["lines"][0]["text"], "充电宝新话术");

  // The claim is released: a listed product, twice, with a length.
  Reply listed;
  // The last progress event may be seen before the job gives up its claim, so a 409 is tried
  // again; any other code ends the wait and is judged afterwards.
  ASSERT_TRUE(eventually([&] {
    listed = rig.call("POST", "/api/rooms/" + id + "/scripts/generate",
                      "{\"productIds\":[\"" + c.ID + "\",\"" + c.ID + "\"],\"length\":\"short\"}");
    return listed.code != 409;
  }));
  ASSERT_EQ(listed.code, 202) << listed.body;
  // Repeated ids are not merged: the same product listed twice makes a total of 2.
  EXPECT_EQ(listed.body, "{\"total\":2}\n");
  ASSERT_TRUE(rig.waitEvent([](const Value& e) {
    // The total is checked too, because the first job already sent an event with done 2, but out
    // of 3.
    return e["type"] == "script.progress" && e["payload"]["total"] == 2 && e["payload"]["done"] == 2;
  }));
  // Deletion is retried for the same reason: it is refused until the second job has released the
  // room.
  ASSERT_TRUE(eventually([&] { return rig.call("DELETE", "/api/rooms/" + id).code == 204; }));
}

// The writer succeeds here but returns only a blank line. The job was accepted with 202 by then,
// so the problem can only be reported in the progress event.
TEST(RoomRoutes, JobWithoutUsableLinesStoresNothing) {
  Rig rig;
  rig.watchEvents();
  auto a = rig.product("保温杯");
  const std::string id = rig.room(R"({"name":"早场"})");
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + id + "/products", "[{\"productId\":\"" + a.ID + "\"}]").code, 200);
  rig.writer->setRound([](const base::Context&, const script::Request&) -> base::Result<script::Round> {
    script::Round r;
    r.Lines = {{"卖点", " \u3000 "}};
    return r;
  });
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + id + "/scripts/generate").code, 202);
  ASSERT_TRUE(rig.waitEvent(Rig::ofType("script.progress")));
  EXPECT_EQ(rig.eventsOf("script.progress")[0]["payload"]["error"], "模型没有返回可用的话术");
  EXPECT_TRUE(rig.db->ListRoomScripts(id)->empty());
}

TEST(RoomRoutes, ServerGoingAwayEndsARunningJob) {
  Rig rig;
  auto a = rig.product("保温杯");
  auto b = rig.product("手机壳");
  const std::string id = rig.room(R"({"name":"早场"})");
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + id + "/products",
                     "[{\"productId\":\"" + a.ID + "\"},{\"productId\":\"" + b.ID + "\"}]")
                .code,
            200);
  // The hold is never lifted in this test, so the server goes away while the job is still inside
  // its first writer call.
  rig.writer->hold = true;
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + id + "/scripts/generate").code, 202);
  ASSERT_TRUE(eventually([&] { return rig.writer->entered == 1; }));
  EXPECT_EQ(rig.s->rooms.roomJobs.running(), 1);
  rig.s.reset();  // returns only once the job has ended
  // The held call ended through cancellation, not by returning lines.
  EXPECT_EQ(rig.writer->cancelled, 1);
  EXPECT_EQ(rig.writer->entered, 1);  // the second product was never started
  // The rig keeps its own hold on the database and the writer, so both can still be examined after
  // the server is gone.
  EXPECT_TRUE(rig.db->ListRoomScripts(id)->empty());
}

}  // namespace rooms_routes_test
}  // namespace httpapi::roomtest
