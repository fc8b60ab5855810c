/*
 * Turns environment variables into a TestKnobs in one pass; unless honoured is true, the defaults
 * come back before any variable is read.
 */
#include "app/test_knobs.h"

#include <QString>
#include <QtGlobal>

namespace quillon {

TestKnobs read_test_knobs(bool honoured) {
  TestKnobs k;
  if (!honoured) return k;
  auto knob = [](const char* name) -> std::optional<std::string> {
    // A variable set to nothing counts as unset.
    if (qEnvironmentVariableIsEmpty(name)) return std::nullopt;
    return qEnvironmentVariable(name).toStdString();
  };
  k.update_feed = knob("QUILLON_UPDATE_FEED");
  k.update_pubkey = knob("QUILLON_UPDATE_PUBKEY");
  k.buyin_origin = knob("QUILLON_BUYIN_ORIGIN");
  k.anchor_origin = knob("QUILLON_ANCHOR_ORIGIN");
  k.save_path = knob("QUILLON_TEST_SAVE_PATH");
  k.loopback_http = true;
  return k;
}

}  // namespace quillon
