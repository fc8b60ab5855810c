// The test knobs: what the environment may change in a build made with -DQUILLON_TEST_KNOBS=ON
// (scripts/test.sh and the benches make such builds), so tests can give the real program a feed on
// 127.0.0.1 with the test key and fixture consoles. A build without the option, whatever its
// build type, honours none of them: the program a user builds and runs reads only its own
// configuration (app-config.cmake). The remote debugging knob is settle_remote_debugging's
// (remote_debug.h), called with the same flag.
#pragma once

#include <optional>
#include <string>

namespace quillon {

struct TestKnobs {
  std::optional<std::string> update_feed;    // QUILLON_UPDATE_FEED
  std::optional<std::string> update_pubkey;  // QUILLON_UPDATE_PUBKEY
  std::optional<std::string> buyin_origin;   // QUILLON_BUYIN_ORIGIN
  std::optional<std::string> anchor_origin;  // QUILLON_ANCHOR_ORIGIN
  // QUILLON_TEST_SAVE_PATH: a save dialog is not shown; the operator's choice is this path.
  std::optional<std::string> save_path;
  bool loopback_http = false;                // the updater accepts http on loopback addresses
};

// The knobs the environment sets; with honoured false (a build without the option) none, whatever
// it sets. The program passes config::kTestKnobs.
TestKnobs read_test_knobs(bool honoured);

}  // namespace quillon
