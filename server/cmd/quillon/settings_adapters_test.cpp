/*
 * Checks that one long-lived generator follows a settings change, using two fake HTTP servers and
 * a real configuration file in a temporary directory. The reply text tells which server answered.
 */
#include "settings_adapters.h"

#include <gtest/gtest.h>

#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace quillon {
namespace {

std::string chatReply(const std::string& content) {
  // The content goes into the JSON as it is, so it must hold no quotes, backslashes or line
  // breaks.
  return R"({"choices":[{"message":{"role":"assistant","content":")" + content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
}

// A settings change reaches the very next call: the address, the key and the model are read anew.
TEST(SettingsGenerator, ReadsTheSettingsAtEveryCall) {
  testlib::FakeHttpServer a, b;
  a.on("POST", "/v1/chat/completions", testlib::Reply{.body = chatReply("from a")});
  b.on("POST", "/v1/chat/completions", testlib::Reply{.body = chatReply("from b")});
  testlib::TempDir dir;
  auto cfg = config::Store::Open(dir.path() + "/config.json");
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto c = (*cfg)->Get();
  c.LLMBaseURL = a.base_url() + "/v1";
  c.LLMAPIKey = "key-a";
  c.LLMModel = "model-a";
  // Save returns an error value, so false here means the settings were saved.
  ASSERT_FALSE((*cfg)->Save(c));

  settingsGenerator gen(*cfg);
  auto first = gen.Complete(base::Context::background(), "sys", "user", {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Content, "from a");

  // The same gen is used after this save; building a new one would prove nothing about rereading.
  c.LLMBaseURL = b.base_url() + "/v1";
  c.LLMAPIKey = "key-b";
  c.LLMModel = "model-b";
  ASSERT_FALSE((*cfg)->Save(c));
  auto second = gen.GenerateWithSystem(base::Context::background(), "sys", "user");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "from b");

  // The count comes first because the checks below index the first request.
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(b.requests()[0].header("Authorization"), "Bearer key-b");
  EXPECT_NE(b.requests()[0].body.find("\"model-b\""), std::string::npos);
}

}  // namespace
}  // namespace quillon
