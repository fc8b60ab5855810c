#include "config/services.h"

#include <gtest/gtest.h>

#include <map>

namespace config {
namespace {

// ServicesFrom a fixed set of variables; a name that is absent is unset.
Services from(const std::map<std::string, std::string>& vars) {
  return ServicesFrom([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Services, DefaultsWhenNothingIsSet) {
  const Services s = from({});
  EXPECT_EQ(s.HomeBase, DefaultHomeBase);
  EXPECT_EQ(s.GatewayBase(), std::string(DefaultHomeBase) + "/api/v1/model-gateway/v1");
  EXPECT_EQ(s.OEM, "live");
  EXPECT_EQ(s.DashScopeBase, "https://dashscope.aliyuncs.com");
  EXPECT_EQ(s.CloneTargetModel, "cosyvoice-v3-plus");
  // A record made in code reads nothing and holds the same.
  const Services code;
  EXPECT_EQ(code.HomeBase, s.HomeBase);
  EXPECT_EQ(code.OEM, s.OEM);
  EXPECT_EQ(code.DashScopeBase, s.DashScopeBase);
  EXPECT_EQ(code.CloneTargetModel, s.CloneTargetModel);
}

TEST(Services, EachVariableAsItIsCleaned) {
  struct Case {
    const char* name;
    std::string value;
    std::string Services::*field;
    std::string want;
  };
  const Case cases[] = {
      {"HOME_BASE_URL", " http://h:1/// ", &Services::HomeBase, "http://h:1"},
      {"HOME_BASE_URL", " \t", &Services::HomeBase, DefaultHomeBase},
      {"HOME_BASE_URL", " // ", &Services::HomeBase, ""},
      {"HOME_OEM", "brand/", &Services::OEM, "brand"},
      {"HOME_OEM", " shop a&b/ ", &Services::OEM, "shop a&b"},
      {"HOME_OEM", "", &Services::OEM, "live"},
      {"QUILLON_DASHSCOPE_BASE_URL", "http://127.0.0.1:8123/", &Services::DashScopeBase, "http://127.0.0.1:8123"},
      {"QUILLON_DASHSCOPE_BASE_URL", "/", &Services::DashScopeBase, DefaultDashScopeBase},
      {"QUILLON_CLOUD_CLONE_TARGET_MODEL", " cosyvoice-v3.5-plus ", &Services::CloneTargetModel, "cosyvoice-v3.5-plus"},
      {"QUILLON_CLOUD_CLONE_TARGET_MODEL", " ", &Services::CloneTargetModel, DefaultCloneTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Services s = from({{c.name, c.value}});
    EXPECT_EQ(s.*c.field, c.want);
  }
  EXPECT_EQ(from({{"HOME_BASE_URL", "http://h:1/"}}).GatewayBase(), "http://h:1/api/v1/model-gateway/v1");
}

}  // namespace
}  // namespace config
