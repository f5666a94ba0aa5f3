// libFuzzer entry: one request to the local signing service's handler. The
// first input byte chooses: bit 0, whether the target signs the request
// with the application's secret itself (so that fuzzed requests get past
// authentication), bits 1 to 3, the service's fault. The rest, split at NUL
// bytes: appid, timestamp, request signature and JSON body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/records.h"
#include "protocol/request_signing.h"
#include "sign_service/faults.h"
#include "sign_service/sign_handler.h"
#include "testkit/test_pki.h"

namespace {

using namespace tolvex;  // NOLINT

constexpr int64_t kNow = 1700000000;
constexpr char kAppid[] = "fuzzapp";
constexpr char kSecret[] = "fuzz secret";

constexpr signservice::Fault kFaults[] = {
    signservice::Fault::kNone,      signservice::Fault::kAlreadySigned,
    signservice::Fault::kEmptyJson, signservice::Fault::kLineBreaks,
    signservice::Fault::kBadBase64, signservice::Fault::kHttp500,
    signservice::Fault::kHtml,      signservice::Fault::kEmpty,
};

struct Certs {
  Bytes rsa_leaf, rsa_root, sm2_leaf, sm2_root;
};

template <typename T>
T Must(StatusOr<T> v) {
  if (!v.ok()) std::abort();
  return std::move(v).value();
}

std::vector<signservice::Signer> Signers(const Certs& c) {
  using testkit::KeyType;
  std::vector<signservice::Signer> out;
  // MakeLeaf gives a leaf the pooled key number 2 of its type.
  out.push_back({"1001",
                 testkit::PooledKey(KeyType::kRsa2048, 2),
                 {c.rsa_leaf, c.rsa_root}});
  out.push_back({"1002", testkit::PooledKey(KeyType::kSm2, 2), {c.sm2_leaf}});
  return out;
}

std::vector<signservice::SignHandler>* handlers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using testkit::KeyType;
  testkit::Issued rsa_root = Must(testkit::MakeRoot(KeyType::kRsa2048, "R"));
  testkit::Issued sm2_root = Must(testkit::MakeRoot(KeyType::kSm2, "S"));
  Certs c{Must(testkit::MakeLeaf(KeyType::kRsa2048, "RL", rsa_root)).der,
          rsa_root.der,
          Must(testkit::MakeLeaf(KeyType::kSm2, "SL", sm2_root)).der,
          sm2_root.der};
  handlers = new std::vector<signservice::SignHandler>();
  for (signservice::Fault fault : kFaults) {
    handlers->emplace_back(
        std::vector<signservice::AppEntry>{{kAppid, kSecret}}, Signers(c),
        /*timestamp_window=*/300, fault);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<std::string> parts = fuzz::SplitAtNul(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  parts.resize(4);
  signservice::Incoming in{std::move(parts[0]), std::move(parts[1]),
                           std::move(parts[2]), std::move(parts[3])};
  if (flags & 1) {
    if (std::optional<protocol::PKCS7Req> req =
            signservice::ParseRequest(in.body)) {
      in.signature = protocol::RequestSignature(
          protocol::CanonicalText(*req, in.appid, in.timestamp), kSecret);
    }
  }
  const signservice::SignHandler& handler = (*handlers)[(flags >> 1) & 7];
  signservice::Answer answer = handler.Handle(in, kNow);
  if (answer.status == 0) std::abort();
  return 0;
}
