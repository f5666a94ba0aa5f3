// libFuzzer entry: the configuration file's text decoded into SignConfig.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sign/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The front end refuses a configuration file above 64 KiB before it is
  // decoded; larger inputs are not the decoder's to bound.
  if (size > 64 * 1024) return 0;
  (void)tolvex::sign::ParseSignConfig(
      std::string_view(reinterpret_cast<const char*>(data), size),
      "/fuzz/conf.yaml");
  return 0;
}
