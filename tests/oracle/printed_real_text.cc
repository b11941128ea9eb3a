/*
 * Builds a 23-character text from a double by picking digits at fixed places in snprintf's output
 * and rounding them as an integer.
 */
#include "tests/oracle/printed_real_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oracle {

std::string PrintedRealText(double value) {
  if (std::isnan(value)) return std::string(20, ' ') + "Nan";
  if (std::isinf(value)) return std::string(19, ' ') + (value < 0 ? "-Inf" : "+Inf");

  char exact[1024];
  // Without a sign the digits keep fixed places; signbit puts it back, even for -0.0.
  std::snprintf(exact, sizeof exact, "%.800e", std::fabs(value));
  std::uint64_t mantissa = 0;
  // Place 1 is the decimal point.
  for (const int place : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(exact[place] - '0');
  }
  long exponent = std::strtol(std::strchr(exact, 'e') + 1, nullptr, 10);
  // Fifteen nines rounded up make 10^15, one digit too many, so 9.99...9 becomes 1.00...0 and the
  // exponent grows by one.
  if (exact[16] >= '5' && ++mantissa == 1000000000000000u) {
    mantissa = 100000000000000u;
    ++exponent;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%c%" PRIu64 ".%014" PRIu64 "E%c%04ld",
                std::signbit(value) ? '-' : ' ', mantissa / 100000000000000u,
                mantissa % 100000000000000u, exponent < 0 ? '-' : '+', std::labs(exponent));
  return text;
}

}  // namespace oracle
