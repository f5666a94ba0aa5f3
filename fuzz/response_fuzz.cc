// libFuzzer entry: the signing service's answer body decoded as the client
// decodes it, and the signature text of a successful answer decoded from
// base64 as the signing run does. The input as base64 text, and the input
// encoded and decoded again, which must give it back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "client/response_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  std::string_view body(reinterpret_cast<const char*>(data), size);

  StatusOr<protocol::PKCS7Resp> resp = client::DecodeResponseJson(body);
  if (resp.ok() && resp->Code == 0) {
    (void)Base64Decode(resp->Data.SignData);
  }

  (void)Base64Decode(body);
  StatusOr<Bytes> round = Base64Decode(Base64Encode(ByteView(data, size)));
  if (!round.ok() || *round != Bytes(data, data + size)) {
    std::fprintf(stderr, "base64 does not give its input back\n");
    std::abort();
  }
  return 0;
}
