// Formats arbitrary 64-bit patterns as reals and compares each with the two
// oracles of tests/oracle: the form printed from the C library's exact
// expansion, and the reference form rounded from the full exact expansion.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/number_text.h"
#include "tests/oracle/printed_real_text.h"
#include "tests/oracle/reference_real_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const runtime::RealText text = runtime::FormatReal(value);
  const std::string formatted(text.begin(), text.end());
  const std::string printed = oracle::PrintedRealText(value);
  const std::string reference = oracle::ReferenceRealText(value);
  if (formatted != printed || formatted != reference) {
    std::fprintf(stderr,
                 "FormatReal(%a) gave \"%s\", the printed form \"%s\", the reference \"%s\"\n",
                 value, formatted.c_str(), printed.c_str(), reference.c_str());
    std::abort();
  }
  return 0;
}
