// Formats arbitrary 64-bit patterns as reals and compares each with two
// oracles: one built another way, the C library's exact expansion (%.800e),
// cut to 15 digits as an integer and rounded half up on the 16th; and the
// reference form rounded from the full exact expansion (tests/oracle).
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/number_text.h"
#include "tests/oracle/reference_real_text.h"

namespace {

std::string Oracle(double value) {
  char text[32];
  if (std::isnan(value)) return std::string(20, ' ') + "Nan";
  if (std::isinf(value)) return std::string(19, ' ') + (value < 0 ? "-Inf" : "+Inf");

  static char exact[1024];
  std::snprintf(exact, sizeof exact, "%.800e", std::fabs(value));
  std::uint64_t mantissa = static_cast<std::uint64_t>(exact[0] - '0');
  for (int i = 2; i <= 15; ++i)
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(exact[i] - '0');
  long exponent = std::strtol(std::strchr(exact, 'e') + 1, nullptr, 10);
  if (exact[16] >= '5') ++mantissa;
  if (mantissa == 1000000000000000u) {
    mantissa = 100000000000000u;
    ++exponent;
  }
  std::snprintf(text, sizeof text, "%c%" PRIu64 ".%014" PRIu64 "E%c%04ld",
                std::signbit(value) ? '-' : ' ', mantissa / 100000000000000u,
                mantissa % 100000000000000u, exponent < 0 ? '-' : '+', std::labs(exponent));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const runtime::RealText text = runtime::FormatReal(value);
  const std::string formatted(text.begin(), text.end());
  const std::string expected = Oracle(value);
  const runtime::RealText reference_text = oracle::ReferenceRealText(value);
  const std::string reference(reference_text.begin(), reference_text.end());
  if (formatted != expected || formatted != reference) {
    std::fprintf(stderr, "FormatReal(%a) gave \"%s\", the oracle \"%s\", the reference \"%s\"\n",
                 value, formatted.c_str(), expected.c_str(), reference.c_str());
    std::abort();
  }
  return 0;
}
