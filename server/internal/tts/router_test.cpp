/*
 * Checks the choice of route by itself, then the reuse of clients, then both while the index
 * changes. The first test hands index lookups straight to ChooseRoute; the second compares client
 * pointers from ClientFor, and its steps depend on their order, since a call can drop what earlier
 * calls left behind. The last runs lookups on several threads against repeated resets. None of
 * them calls Synthesize, so they judge routes and pointers, not speech.
 */
#include "tts/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tts {
namespace {

types::ClonedVoice voice(std::string id, std::string provider, std::string model) {
  types::ClonedVoice v;
  v.Name = v.VoiceID = std::move(id);
  v.Provider = std::move(provider);
  v.TargetModel = std::move(model);
  return v;
}

// Only the voice, the sign-in and the key vary; the rest is fixed, so a different client can be
// traced to the argument that changed.
RouteQuery query(std::string voiceID, bool signedIn, std::string key) {
  RouteQuery q;
  q.voice = std::move(voiceID);
  if (signedIn) q.token = "acct-T";
  q.gatewayBase = "http://127.0.0.1:9/api/v1/model-gateway";
  q.ttsProvider = "dashscope";
  q.ttsToken = std::move(key);
  q.ttsModel = "cosyvoice-v3-plus";
  q.instructions = "基调";
  return q;
}

// Puts routes and errors into one string, so a table row can expect either. The settings route has
// no model and therefore reads "settings " with a trailing space.
std::string describe(const base::Result<Route>& r) {
  if (!r) return r.error().text();
  const char* via = r->via == Via::Gateway ? "gateway" : r->via == Via::DashScopeVoice ? "dashscope-voice" : "settings";
  return std::string(via) + " " + r->model;
}

TEST(Router, ChoosesTheRouteOfAVoice) {
  // The first voice's stored model differs from the one in its id, which shows that the record
  // wins. The second has no model and needs the default; the third has an id that does not look
  // cloned.
  const VoiceIndex index({voice("cosyvoice-v3-plus-cloud-1", "cloud", "cosyvoice-v3.5-plus"),
                          voice("cosyvoice-v3-plus-dash-1", "dashscope", ""),
                          voice("my-own-voice", "dashscope", "cosyvoice-v3-flash")});
  struct Case {
    const char* name;
    std::string voice;
    bool signedIn;
    std::string key;
    std::string want;
  };
  // In the first two error rows the other credential is present: a key does not replace the
  // sign-in, nor a sign-in the key.
  const std::vector<Case> cases = {
      {"stored cloud voice, signed in", "cosyvoice-v3-plus-cloud-1", true, "", "gateway cosyvoice-v3.5-plus"},
      {"stored cloud voice needs the sign-in", "cosyvoice-v3-plus-cloud-1", false, "sk", ErrCloudLoginNeeded.text()},
      {"stored DashScope voice, signed in", "cosyvoice-v3-plus-dash-1", true, "sk",
       "dashscope-voice cosyvoice-v3-plus"},
      {"stored DashScope voice needs the key", "cosyvoice-v3-plus-dash-1", true, " ", ErrNoAPIKey.text()},
      {"stored voice of any name", "my-own-voice", false, "sk", "dashscope-voice cosyvoice-v3-flash"},
      {"built-in voice signed in: the gateway", "longanhuan", true, "", "gateway cosyvoice-v3-plus"},
      {"built-in voice signed out: the settings", "Cherry", false, "", "settings "},
      {"looks cloned, not stored: DashScope", "cosyvoice-v3.5-flash-zz-1", true, "sk",
       "dashscope-voice cosyvoice-v3.5-flash"},
      {"looks cloned, of no known model", "cosyvoice-v9-zz-1", false, "sk", "dashscope-voice cosyvoice-v3-plus"},
      {"looks cloned, no key, never the gateway", "cosyvoice-v3-plus-zz-2", true, "", ErrNoAPIKey.text()},
  };
  for (const Case& c : cases) {
    const RouteQuery q = query(c.voice, c.signedIn, c.key);
    EXPECT_EQ(describe(ChooseRoute(index.Find(q.voice), q)), c.want) << c.name;
  }
}

TEST(Router, KeepsAClientWhileItsSettingsAndSignInStay) {
  // The test keeps its own pointer to the index, so it can reset it after the router was built.
  auto index = std::make_shared<VoiceIndex>(std::vector{voice("cosyvoice-v3-plus-dash-1", "dashscope", "")});
  Router router(index, "http://127.0.0.1:9");
  auto client = [&](const RouteQuery& q) {
    auto c = router.ClientFor(q);
    EXPECT_TRUE(c) << c.error().text();
    return c ? c->client : nullptr;
  };
  const RouteQuery dash = query("cosyvoice-v3-plus-dash-1", false, "sk-1");
  const auto first = client(dash);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(client(dash), first);
  // A built-in voice while signed out takes the settings route, whose key names neither voice nor
  // model, so both calls share one client.
  EXPECT_EQ(client(query("Cherry", false, "sk-1")), client(query("Cherry", false, "sk-1")));
  EXPECT_NE(client(query("Cherry", false, "sk-1")), first);

  // Another key, a sign-in, another base instruction: other clients; back again: built anew.
  EXPECT_NE(client(query("cosyvoice-v3-plus-dash-1", false, "sk-2")), first);
  // The call with "sk-2" emptied the map, and returning to "sk-1" empties it again. The test still
  // holds first, so a new client cannot reuse its address.
  const auto again = client(dash);
  EXPECT_NE(again, first);
  EXPECT_EQ(client(dash), again);
  RouteQuery gw = query("longanhuan", true, "sk-1");
  const auto gateway = client(gw);
  EXPECT_EQ(client(gw), gateway);
  // The instruction belongs to the route's key, not to the sign-in and settings, so a second
  // client joins the first instead of replacing it.
  gw.instructions = "另一种基调";
  EXPECT_NE(client(gw), gateway);

  // The index refreshed: the voice gone from it is routed as one not stored (by its id's model).
  index->Reset({voice("cosyvoice-v3-plus-cloud-9", "cloud", "")});
  // The router needs no notice of the reset, since it asks the index for every line. The key
  // "sk-1" does not help a cloud voice.
  EXPECT_TRUE(
      base::is(router.ClientFor(query("cosyvoice-v3-plus-cloud-9", false, "sk-1")).error(), ErrCloudLoginNeeded));
  auto gone = router.ClientFor(query("cosyvoice-v3-plus-dash-1", false, ""));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), ErrNoAPIKey));
}

TEST(RouterConcurrent, LinesRouteWhileTheIndexIsRefreshed) {
  auto index = std::make_shared<VoiceIndex>();
  Router router(index, "http://127.0.0.1:9");
  const std::vector<types::ClonedVoice> with = {voice("my-own-voice", "dashscope", "cosyvoice-v3-flash")};
  // The threads only count failures; the single check runs after all have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> speakers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the joined threads.
    speakers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Stored or not, this voice speaks through DashScope's service for cloned voices, or the
        // settings' provider while it is not in the index.
        auto c = router.ClientFor(query(t % 2 ? "my-own-voice" : "Cherry", false, "sk-1"));
        if (!c || !c->client) bad.fetch_add(1);
      }
    });
  }
  // Odd rounds store the voice and even ones empty the index, so its route flips while the
  // speakers run.
  for (int i = 0; i < 200; ++i) index->Reset(i % 2 ? with : std::vector<types::ClonedVoice>{});
  for (std::thread& s : speakers) s.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tts
