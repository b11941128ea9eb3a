// Drives SkipLine through the scripted platform with arbitrary input bytes
// split into arbitrary reads, ended by end of input, a broken pipe or a
// failed read, and checks what it consumed against a model of the rule:
// everything through the first LF goes, unless a Ctrl-Z (left unread) or the
// end of input comes first.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform_double.h"
#include "runtime/console_channel.h"

namespace {

enum class Ending { EndOfInput, BrokenPipe, Failure };

struct Model {
  std::size_t consumed = 0;
  bool ended = false;
  bool failed = false;

  // One SkipLine over `input`, which is followed by `ending`.
  void SkipLine(const std::string& input, Ending ending) {
    while (!ended && !failed) {
      if (consumed == input.size()) {
        ended = ending != Ending::Failure;
        failed = ending == Ending::Failure;
        return;
      }
      if (input[consumed] == '\x1a') {
        ended = true;
        return;
      }
      if (input[consumed++] == '\n') return;
    }
  }
};

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "SkipLine differs from the model: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  platform_double::Reset();
  const int calls = provider.ConsumeIntegralInRange(1, 4);
  const auto ending = static_cast<Ending>(provider.ConsumeIntegralInRange(0, 2));

  std::string input;
  auto& reads = platform_double::Fake().reads;
  while (provider.remaining_bytes() > 0) {
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(1, 300);
    std::string chunk = provider.ConsumeBytesAsString(length);
    if (chunk.empty()) break;  // an empty read would mean end of input
    input += chunk;
    reads.push_back({std::move(chunk)});
  }
  if (ending == Ending::BrokenPipe) reads.push_back({"", platform::ErrorBrokenPipe});
  if (ending == Ending::Failure) reads.push_back({"", platform::ErrorAccessDenied});

  runtime::ConsoleChannel channel;
  Model model;
  for (int call = 0; call < calls && channel.PendingErrorCode() == 0; ++call) {
    channel.SkipLine();
    model.SkipLine(input, ending);

    std::size_t undelivered = 0;
    for (const auto& step : reads) undelivered += step.bytes.size();
    const std::size_t consumed = input.size() - undelivered - channel.UnreadInput().size();
    Check(consumed == model.consumed, "bytes consumed");
    Check((channel.PendingErrorCode() != 0) == model.failed, "failure recorded");
  }
  return 0;
}
