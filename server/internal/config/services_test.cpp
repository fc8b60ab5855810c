/*
 * The tests feed ServicesFrom a map in place of the real environment and compare the resulting
 * record with literal addresses or the Default constants. One test covers an empty map and a
 * record built in code, which must agree. The other sets one variable at a time, then checks how
 * GatewayBase and CloneEnrollURL are derived from the cleaned fields. No state is shared between
 * cases.
 */
#include "config/services.h"

#include <gtest/gtest.h>

namespace config {
namespace {

Services from(const std::map<std::string, std::string>& vars) { return ServicesFrom(vars); }

TEST(Services, DefaultsWhenNothingIsSet) {
  const Services s = from({});
  EXPECT_EQ(s.HomeBase, DefaultHomeBase);
  EXPECT_EQ(s.GatewayBase(), std::string(DefaultHomeBase) + "/api/v1/model-gateway/v1");
  EXPECT_EQ(s.OEM, "live");
  EXPECT_EQ(s.DashScopeBase, "https://dashscope.aliyuncs.com");
  EXPECT_EQ(s.CloneTargetModel, "cosyvoice-v3-plus");
  EXPECT_EQ(s.CloneEnrollURL(), std::string(DefaultHomeBase) + "/api/v1/model-gateway/v1/voice-cloning/jobs");
  EXPECT_TRUE(s.CloudVoiceClone);
  EXPECT_EQ(s.AnchorOrigin, "https://anchor.douyin.com");
  // A record made in code reads nothing and holds the same.
  const Services code;
  EXPECT_EQ(code.HomeBase, s.HomeBase);
  EXPECT_EQ(code.OEM, s.OEM);
  EXPECT_EQ(code.DashScopeBase, s.DashScopeBase);
  EXPECT_EQ(code.CloneTargetModel, s.CloneTargetModel);
  EXPECT_EQ(code.CloneEnrollURL(), s.CloneEnrollURL());
  EXPECT_EQ(code.CloudVoiceClone, s.CloudVoiceClone);
  EXPECT_EQ(code.AnchorOrigin, s.AnchorOrigin);
}

TEST(Services, EachVariableAsItIsCleaned) {
  // The member pointer lets one loop check a different field in each row while the rest of the
  // record keeps its defaults.
  struct Case {
    const char* name;
    std::string value;
    std::string Services::*field;
    std::string want;
  };
  // A value of only slashes is where the rows differ: HOME_BASE_URL " // " ends as an empty
  // string, while QUILLON_DASHSCOPE_BASE_URL "/" falls back to its default. The enrol and anchor
  // rows lose outer spaces but keep their final slash.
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
      {"QUILLON_CLOUD_ENROLL_URL", " http://127.0.0.1:8/jobs/ ", &Services::EnrollURL, "http://127.0.0.1:8/jobs/"},
      {"QUILLON_ANCHOR_ORIGIN", " HTTP://127.0.0.1:43210/ ", &Services::AnchorOrigin, "HTTP://127.0.0.1:43210/"},
      {"QUILLON_ANCHOR_ORIGIN", "  ", &Services::AnchorOrigin, DefaultAnchorOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Services s = from({{c.name, c.value}});
    EXPECT_EQ(s.*c.field, c.want);
  }
  EXPECT_EQ(from({{"HOME_BASE_URL", "http://h:1/"}}).GatewayBase(), "http://h:1/api/v1/model-gateway/v1");
  // The enrol address follows the account service unless it is set.
  EXPECT_EQ(from({{"HOME_BASE_URL", "http://h:1/"}}).CloneEnrollURL(),
            "http://h:1/api/v1/model-gateway/v1/voice-cloning/jobs");
  EXPECT_EQ(from({{"HOME_BASE_URL", "http://h:1/"}, {"QUILLON_CLOUD_ENROLL_URL", " http://e/j "}}).CloneEnrollURL(),
            "http://e/j");
  // A blank enrol address must count as unset, so the derived address is used and not an empty
  // one.
  EXPECT_EQ(from({{"QUILLON_CLOUD_ENROLL_URL", " "}}).CloneEnrollURL(), from({}).CloneEnrollURL());
}

}  // namespace
}  // namespace config
