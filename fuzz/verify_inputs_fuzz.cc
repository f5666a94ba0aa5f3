// libFuzzer entry: the inputs that only tolvex-iso-verify reads. The first
// byte chooses: even, the rest is a checksum list for the manifest parser
// and the listed names' paths; odd, the rest is a signature file for the
// inspection of --show, printed as text and as JSON. One target for both
// keeps the CI's fuzzing time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "verify/manifest.h"
#include "verify/show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  if (data[0] % 2 == 0) {
    verify::Manifest m = verify::ParseManifest(rest);
    size_t last = 0;
    for (const verify::ManifestEntry& e : m.entries) {
      if (e.sha256.size() != 32 || e.name.empty() || e.line <= last) {
        std::abort();
      }
      last = e.line;
      StatusOr<std::string> path = verify::ListedPath("dir/SUMS", e.name);
      if (path.ok() && !path->starts_with("dir/")) std::abort();
    }
    return 0;
  }
  verify::ShownFile shown =
      verify::InspectSignatureFile("x_sign", AsBytes(rest));
  (void)verify::ShownText(shown);
  (void)verify::ShownJson(shown);
  return 0;
}
