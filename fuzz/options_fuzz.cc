// libFuzzer entry: an argument vector (the input split at NUL bytes) read
// by the tool's option set, as the run sequence reads it, with the usage
// hook and the failure messages captured instead of written. The option
// listing must stay what users see, whatever was parsed; the paths of the
// parsed options are made absolute as the runs make them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flags/flags.h"
#include "flags/listing.h"
#include "fuzz/fuzz_support.h"
#include "sign/options.h"
#include "sign/paths.h"
#include "sign/testing.h"
#include "sign/usage.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  std::vector<std::string> args = fuzz::SplitAtNul(
      std::string_view(reinterpret_cast<const char*>(data), size));

  sign::Options options;
  flags::FlagSet flags;
  sign::RegisterOptions(flags, &options);
  std::string err;
  int usage_calls = 0;
  flags.SetErrorSink([&err](std::string_view s) { err += s; });
  flags.SetUsage([&] {
    ++usage_calls;
    err += std::string(sign::kUsageText) + flags::OptionListing(flags);
  });
  flags::ParseOutcome outcome = flags.Parse(args);

  if (flags::OptionListing(flags) != sign::testing::kOptionListing)
    Fail("the option listing changed");
  switch (outcome) {
    case flags::ParseOutcome::kOk:
      if (usage_calls != 0 || !err.empty()) Fail("output after a good parse");
      for (const std::string* path : {&options.f, &options.s, &options.conf}) {
        if (!path->empty()) (void)sign::AbsolutePath(*path);
      }
      break;
    case flags::ParseOutcome::kHelp:
    case flags::ParseOutcome::kError:
      if (usage_calls != 1) Fail("usage not written exactly once");
      break;
  }
  return 0;
}
