// The fuzz targets' invariant check: prints what broke and aborts, so that libFuzzer keeps the
// input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz

// CHECK(cond) or CHECK(cond, detail): detail is any text that helps read the failure.
#define CHECK(cond, ...)                               \
  do {                                                 \
    if (!(cond)) ::fuzz::broken(#cond, ##__VA_ARGS__); \
  } while (0)
