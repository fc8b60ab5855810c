// The rig of the room, go-live, dashboard and settings route tests: a Server over a real
// database in a temporary folder, a real live loop over a fake script writer, a fake
// synthesizer and a silent player, served on 127.0.0.1 so that a WebSocket client sees the
// events the page would see.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/silent_player.h"
#include "base/json.h"
#include "config/config.h"
#include "httpapi/server.h"
#include "liveloop/loop.h"
#include "script/writer.h"
#include "store/store.h"
#include "testlib/process.h"
#include "testlib/test_server.h"
#include "testlib/ws_client.h"
#include "tts/tts.h"

namespace httpapi::roomtest {

using namespace std::chrono_literals;
using base::json::Value;

inline const char* const kToken = "tok";

// Writes one round per request: two lines about the product, unless a behaviour is set. While
// hold is on, calls wait until it is off again or their context ends.
class FakeWriter final : public script::Writer {
 public:
  using RoundFn = std::function<base::Result<script::Round>(const base::Context&, const script::Request&)>;

  std::atomic<bool> hold{false};
  mutable std::atomic<int> entered{0};
  mutable std::atomic<int> cancelled{0};  // calls that ended because their context did

  void setRound(RoundFn fn) {
    std::lock_guard lk(mu_);
    round_ = std::move(fn);
  }

  base::Result<script::Round> GenerateRound(const base::Context& ctx, const script::Request& req) const override {
    RoundFn fn;
    {
      std::lock_guard lk(mu_);
      fn = round_;
    }
    entered++;
    while (hold.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    if (ctx.done()) {
      cancelled++;
      return ctx.err();
    }
    if (fn) return fn(ctx, req);
    const std::string title = req.Products.empty() ? "" : req.Products[0].Title;
    script::Round r;
    r.Lines = {{"卖点", title + "真的好用"}, {"逼单", title + "库存不多了"}};
    return r;
  }
  base::Result<std::vector<types::ScriptLine>> GenerateLines(const base::Context& ctx, const types::ScriptRule& rule,
                                                             const std::vector<types::Product>& products) const override {
    script::Request req;
    req.Rule = rule;
    req.Products = products;
    auto got = GenerateRound(ctx, req);
    if (!got) return got.error();
    return got->Lines;
  }

  // Answers to comments: none offered, unless a text is set.
  void setReply(std::string text) {
    std::lock_guard lk(mu_);
    reply_ = std::move(text);
  }
  base::Result<std::string> Reply(const base::Context&, const types::ScriptRule&, const std::vector<types::Product>&,
                                  const std::string&, const std::string&) const override {
    std::lock_guard lk(mu_);
    if (reply_.empty()) return script::ErrNotOffered;
    return reply_;
  }

 private:
  mutable std::mutex mu_;
  RoundFn round_;
  std::string reply_;
};

class FakeSynth final : public tts::Synthesizer {
 public:
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override {
    if (ctx.done()) return ctx.err();
    return types::AudioRef{req.Text, "", "audio"};
  }
};

// The silent player that also takes a gap, with a device that fails on demand and a record of
// the gaps and devices it was given.
class TestPlayer final : public audio::Player {
 public:
  explicit TestPlayer(std::chrono::nanoseconds interval) : inner_(*audio::NewSilentPlayer(interval)) {}

  base::Error Clear() override { return inner_->Clear(); }
  std::vector<types::AudioRef> ClearAll() override { return inner_->ClearAll(); }
  base::Result<std::vector<audio::Device>> Devices() override {
    return std::vector<audio::Device>{{"0a0b", "BlackHole 2ch", true, "virtual"}, {"0c", "MacBook 扬声器", false, "builtin"}};
  }
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override { return inner_->Enqueue(std::move(ref), p); }
  std::shared_ptr<audio::EventChan> Events() override { return inner_->Events(); }
  int QueueLen() override { return inner_->QueueLen(); }
  base::Error SetDevice(const std::string& id) override {
    std::lock_guard lk(mu_);
    devices_.push_back(id);
    if (id == "broken") return base::Error::make("device open failed: https://cdn.example.com/x?token=abcdef123");
    return {};
  }
  base::Error Stop() override { return inner_->Stop(); }
  void SetGap(std::chrono::nanoseconds gap) override {
    std::lock_guard lk(mu_);
    gaps_.push_back(gap);
  }
  std::vector<std::string> devicesSet() {
    std::lock_guard lk(mu_);
    return devices_;
  }
  std::vector<std::chrono::nanoseconds> gaps() {
    std::lock_guard lk(mu_);
    return gaps_;
  }

 private:
  std::shared_ptr<audio::SilentPlayer> inner_;
  std::mutex mu_;
  std::vector<std::string> devices_;
  std::vector<std::chrono::nanoseconds> gaps_;
};

struct Reply {
  int code = 0;
  std::string body;
  std::string contentType;
  Value json() const {
    auto v = base::json::parse(body);
    return v.ok() ? *v : Value();
  }
  std::string error() const { return json().value("error", std::string("<no error>")); }
};

// Polls cond every few milliseconds for up to 10 s.
inline bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Rewrites the reason of the session's stored end, as an earlier version may have stored it.
inline void storeEndReason(store::SQLite& db, const std::string& session, const std::string& reason) {
  auto rec = db.ReadRecord(session);
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  store::RecordWrite w;
  for (auto e : rec->entries) {
    if (e.Kind != types::RecordKind::End) continue;
    e.Detail["reason"] = reason;
    w.entries.emplace_back(session, e);
  }
  ASSERT_EQ(w.entries.size(), 1u);
  ASSERT_FALSE(db.WriteRecords(w));
}

struct Rig {
  testlib::TempDir dir;
  std::shared_ptr<store::SQLite> db = *store::NewSQLite(dir.path() + "/quillon.db");
  std::shared_ptr<config::Store> cfg = *config::Open(dir.path() + "/config.json");
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>();
  std::shared_ptr<TestPlayer> player = std::make_shared<TestPlayer>(5ms);
  std::shared_ptr<liveloop::Loop> loop = liveloop::New(writer, synth, player, db, db, db);
  std::unique_ptr<Server> s = New(kToken, cfg, db, loop, player, nullptr, nullptr, writer, synth);
  HandlerFunc h = s->Handler();
  std::unique_ptr<testlib::TestServer> http;
  std::optional<testlib::WsClient> ws;
  std::vector<Value> events;  // every event read so far, in order

  ~Rig() {
    if (ws) ws->close();
    http.reset();
    s.reset();
    loop->Close();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return Reply{w.code(), w.body(), w.sentHeaders().get("Content-Type")};
  }

  // Serves the handler and connects a WebSocket client; events flow to it from now on.
  void watchEvents() {
    http = std::make_unique<testlib::TestServer>(h);
    auto c = testlib::WsClient::connect(http->port(), std::string("/ws?token=") + kToken);
    ASSERT_TRUE(c.ok()) << c.error().text();
    ws.emplace(std::move(c).value());
    ASSERT_TRUE(eventually([&] { return s->hub->size() == 1; }));
  }

  // Reads events until one matches (true) or 10 s pass; every event read is kept in events.
  bool waitEvent(const std::function<bool(const Value&)>& match) {
    for (const auto& e : events) {
      if (match(e)) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = ws->recvText(10s);
      if (!m) return false;
      auto v = base::json::parse(*m);
      if (!v) continue;
      events.push_back(*v);
      if (match(*v)) return true;
    }
    return false;
  }
  static std::function<bool(const Value&)> ofType(const std::string& type) {
    return [type](const Value& e) { return e.value("type", std::string()) == type; };
  }
  std::vector<Value> eventsOf(const std::string& type) const {
    std::vector<Value> out;
    for (const auto& e : events) {
      if (e.value("type", std::string()) == type) out.push_back(e);
    }
    return out;
  }

  types::Product product(const std::string& title, const std::string& image = "") {
    types::Product p;
    p.Title = title;
    p.Image = image;
    return *db->PutProduct(p);
  }
  types::ScriptRule host(const std::string& name, bool enabled = true) {
    types::ScriptRule r;
    r.Name = name;
    r.Enabled = enabled;
    return *db->PutRule(r);
  }
  std::string room(const std::string& bodyJSON) {
    auto r = call("POST", "/api/rooms", bodyJSON);
    EXPECT_EQ(r.code, 201) << r.body;
    return r.json().value("id", std::string());
  }
  void script(const std::string& roomID, const std::string& productID, const std::vector<std::string>& texts) {
    std::vector<types::RoomScriptLine> lines;
    for (const auto& t : texts) {
      types::RoomScriptLine l;
      l.Type = "卖点";
      l.Text = t;
      lines.push_back(l);
    }
    ASSERT_TRUE(db->SetRoomScript(roomID, productID, lines).ok());
  }
  // A room with two scripted products (the second the focus) and one enabled host.
  struct Ready {
    std::string room;
    types::Product a, b;
    types::ScriptRule host;
  };
  Ready readyRoom(const std::string& name = "早场") {
    Ready out;
    out.a = product("保温杯");
    out.b = product("手机壳");
    out.host = host("小美");
    out.room = room(R"({"name":")" + name + R"(","hostIds":[")" + out.host.ID + R"("]})");
    auto set = call("PUT", "/api/rooms/" + out.room + "/products",
                    R"([{"productId":")" + out.a.ID + R"("},{"productId":")" + out.b.ID + R"(","isFocus":true}])");
    EXPECT_EQ(set.code, 200) << set.body;
    script(out.room, out.a.ID, {"保温杯一句"});
    script(out.room, out.b.ID, {"手机壳一句"});
    return out;
  }
};

}  // namespace httpapi::roomtest
