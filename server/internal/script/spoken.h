// Spoken form of numbers: rewrites the Arabic numerals of a host's line into the words a
// Chinese live host says aloud (prices, percentages, ten-thousands, years, counted things), so
// that speech synthesis reads them the way a host would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace script {

// text with its prices, percentages, amounts in 万, years and counted quantities in spoken
// Chinese; text without digits comes back unchanged. Never fails, whatever the bytes.
std::string Spoken(std::string_view text);

// A price: yuan digits and up to two decimal digits (may be empty) as "…块[角[毛分]]".
std::string spokenPrice(std::string_view yuan, std::string_view decimals);

// n in Chinese numerals for 0..99999; anything else (negative, above 99999) as decimal digits.
std::string numToChinese(std::int64_t n);

// Every ASCII digit of digits by its name (零…九); every other character is dropped.
std::string digitsToChinese(std::string_view digits);

// The decimal value of the leading ASCII digits; non-digits end the number, an empty text is 0,
// and a run too long for 64 bits saturates at the largest int64 instead of failing.
std::int64_t atoi(std::string_view digits);

}  // namespace script
