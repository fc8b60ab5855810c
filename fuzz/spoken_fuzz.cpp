// The spoken form of numbers: any line of text.
//
// Checked on every input: a text without ASCII digits comes back unchanged; valid UTF-8 stays
// valid; atoi reads the leading digits and saturates instead of overflowing; numToChinese and
// spokenPrice take any value and any digits.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "script/spoken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string out = script::Spoken(text);
  if (text.find_first_of("0123456789") == std::string_view::npos) CHECK(out == text, out);
  if (base::valid_utf8(text)) CHECK(base::valid_utf8(out), out);

  // atoi against a wide reference.
  __int128 want = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    want = want * 10 + (c - '0');
    if (want > std::numeric_limits<std::int64_t>::max()) {
      want = std::numeric_limits<std::int64_t>::max();
      break;
    }
  }
  CHECK(script::atoi(text) == static_cast<std::int64_t>(want));

  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) bits = (bits << 8) | data[i];
  const auto n = static_cast<std::int64_t>(bits);
  (void)script::numToChinese(n);
  (void)script::numToChinese(n % 100000);
  const std::size_t half = size / 2;
  (void)script::spokenPrice(text.substr(0, half), text.substr(half));
  (void)script::digitsToChinese(text);
  return 0;
}
