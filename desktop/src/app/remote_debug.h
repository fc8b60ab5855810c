// The web engine's remote debugging port: the program never opens it on request of its
// environment or command line. Only a build that is not a Release build opens it, on 127.0.0.1
// and a free port, when QUILLON_TEST_REMOTE_DEBUG is "1" (the whole-product tests drive the real
// window through it); the port is logged as "[app] remote debugging for tests on 127.0.0.1:PORT".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Whether arg is a switch that opens the engine's remote debugging (either dash form).
bool is_remote_debugging_switch(std::string_view arg);

// flags (the engine's switches, separated by spaces) without the remote debugging ones.
std::string without_remote_debugging(std::string_view flags);

// Drops the remote debugging switches from argv in place (argv[argc] stays nullptr); returns the
// new argc.
int drop_remote_debugging_args(int argc, char** argv);

// Before the engine starts: clears every remote debugging request of the environment, then, in a
// test build asked to, opens the port on loopback. Returns the port opened, or 0.
int settle_remote_debugging(bool test_build);

}  // namespace quillon
