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

#include "cmd/flags.h"
#include "cmd/options.h"
#include "cmd/paths.h"
#include "cmd/usage.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kListing =
    "  -conf string\n"
    "    \t--conf CONFIGURE\n"
    "    \tabout host, certificate number, appid, secret...\n"
    "  -f string\n"
    "    \t-f file_path\n"
    "    \tthe file to be signed, this argument must be present\n"
    "  -h\tthis help\n"
    "  -s string\n"
    "    \t-s sign_path\n"
    "    \tthe signature, this argument must be present\n"
    "  -tsa int\n"
    "    \t-tsa timeType\n"
    "    \t-1 no tsa;0 quillmere tsa;1 wosign tsa\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  std::vector<std::string> args = fuzz::SplitAtNul(
      std::string_view(reinterpret_cast<const char*>(data), size));

  cmd::Options options;
  cmd::FlagSet flags;
  cmd::RegisterOptions(flags, &options);
  std::string err;
  int usage_calls = 0;
  flags.SetErrorSink([&err](std::string_view s) { err += s; });
  flags.SetUsage([&] {
    ++usage_calls;
    err += std::string(cmd::kUsageText) + cmd::OptionListing(flags);
  });
  cmd::ParseOutcome outcome = flags.Parse(args);

  if (cmd::OptionListing(flags) != kListing) Fail("the option listing changed");
  switch (outcome) {
    case cmd::ParseOutcome::kOk:
      if (usage_calls != 0 || !err.empty()) Fail("output after a good parse");
      for (const std::string* path : {&options.f, &options.s, &options.conf}) {
        if (!path->empty()) (void)cmd::AbsolutePath(*path);
      }
      break;
    case cmd::ParseOutcome::kHelp:
    case cmd::ParseOutcome::kError:
      if (usage_calls != 1) Fail("usage not written exactly once");
      break;
  }
  return 0;
}
