#include "sign/sign.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/file.h"
#include "base/print.h"
#include "base/replace_file.h"
#include "client/sign.h"
#include "input/input_file.h"
#include "input/progress.h"
#include "isoverify/signature_file.h"
#include "sha256/sha256.h"
#include "sign/attempt_wait.h"

namespace tolvex::sign {
namespace {

constexpr std::string_view signFileSuffix = "_sign";
constexpr std::string_view signFailedMessage =
    "[qv ERR] failed to sign the elf";
constexpr std::string_view kEmptySignatureMessage =
    "the signing service returned an empty signature";
constexpr std::string_view kNotASignaturePrefix =
    "the signing service's answer is not a signature of this file: ";

// The service knows the time-stamp authorities -1, 0 and 1; anything else
// asks for the default.
int64_t ClampTsa(int64_t tsa) { return tsa >= -1 && tsa <= 1 ? tsa : 0; }

Status SignFailed() { return Error(std::string(signFailedMessage)); }

}  // namespace

Status clientSign(const std::string& path, const std::string& host,
                  const std::string& cert, const std::string& appid,
                  const std::string& secret, int64_t tsa,
                  const Status& host_check) {
  client::Config cfg;
  cfg.Retry = client::kSigningRunRetry;
  cfg.ReqTimeout = client::kSigningRunReqTimeoutMs;
  cfg.Debug = false;
  cfg.AppID = appid;
  cfg.Secret = secret;
  cfg.on_attempt_wait = AttemptWaitLine();
  client::signService service = client::NewSignService(&cfg);

  StatusOr<input::InputFile> file = input::OpenFileToSign(path);
  if (!file.ok()) return file.status();
  const int64_t size = file->size;

  // Both digests come from one read of the file.
  const bool chunked = size >= sha256::chunkThreshold;
  StatusOr<sha256::FileDigests> digests = input::DigestShowingProgress(
      *file, input::kBothDigestsLabel, {.whole = true, .chunk = chunked});
  if (!digests.ok()) return digests.status();
  file->file.Close();
  PrintLine({path, "\n[digest]:", digests->whole, "\n[fileSize]:", size});

  protocol::PKCS7Req req;
  req.CertNumber = cert;
  req.Data = Base64Encode(digests->whole);
  if (chunked) {
    req.ChunkData = Base64Encode(digests->chunk);
    PrintLine(
        {path, "\n[digestChunk]:", digests->chunk, "\n[fileSize]:", size});
  }
  req.TsaType = ClampTsa(tsa);

  // A host that cannot be reached is not tried; its message says what to
  // fix, in the place of the transfer error.
  if (!host_check.ok()) {
    PrintLine({service.RefuseExchange(host_check)});
    return SignFailed();
  }
  StatusOr<std::string> signature =
      service.APIPKCS7Sign(host, client::Header{}, req);
  if (!signature.ok()) {
    // The service refuses to sign the same content twice; the signature
    // made before stands.
    if (signature.status().code() == StatusCode::kAlreadySigned) {
      return OkStatus();
    }
    PrintLine({signature.status()});
    return SignFailed();
  }

  StatusOr<Bytes> der = Base64Decode(*signature);
  if (!der.ok()) {
    PrintLine({der.status()});
    return SignFailed();
  }
  // An empty answer is no signature, and must not replace one.
  if (der->empty()) {
    PrintLine({std::string(kEmptySignatureMessage)});
    return SignFailed();
  }
  // Only a signature of this file replaces the one there: a faulty service,
  // a proxy or anyone on a plain-HTTP path may answer anything. The chain
  // to the trusted store is not asked for, since the signing machine need
  // not trust the root.
  const isoverify::Anchor any = isoverify::Anchor::kNone;
  Status checked =
      chunked ? isoverify::VerifySignatureFile(*der, {}, digests->chunk, any)
              : isoverify::VerifySignatureFile(*der, digests->whole, {}, any);
  if (!checked.ok()) {
    PrintLine({std::string(kNotASignaturePrefix) + checked.message()});
    return SignFailed();
  }
  Status written = WriteFileReplacing(path + std::string(signFileSuffix), *der);
  if (!written.ok()) {
    PrintLine({written});
    return SignFailed();
  }
  return OkStatus();
}

}  // namespace tolvex::sign
