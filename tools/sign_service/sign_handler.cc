/*
 * Authenticates signing requests and answers them either with a base64 PEM signature file over the
 * received digests or with a JSON refusal. Handle parses the body with ParseRequest, then checks
 * the appid, the timestamp window, the request signature, the signer and the digests, in that
 * order. Transport faults answer before any check, while answer faults act only after all checks
 * pass. LoadSigner pairs a private key with its DER chain. JSON answers use ordered_json, so keys
 * come out in insertion order and tests can compare whole bodies.
 */
#include "sign_service/sign_handler.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "protocol/records.h"
#include "protocol/request_signing.h"
#include "testkit/signfile_builder.h"

namespace tolvex::signservice {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

Answer JsonAnswer(int status, const Json& body, std::string outcome) {
  return Answer{status, std::string(kJsonType), body.dump(),
                std::move(outcome)};
}

// The HTTP status and the code are passed separately, though every refusal here uses the same
// number for both. The log outcome repeats the message.
Answer Failure(int status, int code, const std::string& message) {
  return JsonAnswer(status, Json{{"code", code}, {"message", message}},
                    "refused: " + message);
}

// A success answer that carries sign_data.
Answer SignData(const std::string& sign_data, std::string outcome) {
  return JsonAnswer(200,
                    Json{{"code", 0},
                         {"message", ""},
                         {"data", Json{{"sign_data", sign_data}}}},
                    std::move(outcome));
}

// A digest as the request carries it: standard base64 of 32 bytes.
std::optional<Bytes> DecodeDigest(const std::string& text) {
  // Accepts exactly 32 decoded bytes. Text of 31 or 33 bytes, or text the decoder rejects, gives
  // nullopt, which Handle turns into a 400.
  StatusOr<Bytes> d = Base64Decode(text);
  if (!d.ok() || d->size() != 32) return std::nullopt;
  return *std::move(d);
}

bool SameText(std::string_view a, std::string_view b) {
  // The size check comes first because CRYPTO_memcmp reads a.size() bytes from both inputs.
  // CRYPTO_memcmp takes the same time wherever the texts differ.
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The signature text broken into lines of 64 characters, each ending in
// "\r\n", as some services send it.
std::string BreakLines(const std::string& text) {
  // Every piece, the last one included, gets "\r\n". For example, 130 characters become lines of
  // 64, 64 and 2 characters, each followed by CRLF, and empty text gives empty output.
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) {
    out += text.substr(i, 64);
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::optional<protocol::PKCS7Req> ParseRequest(const std::string& body) {
  // With exceptions off, invalid JSON yields a discarded value. That value is not an object, so it
  // reaches the nullopt below, just as an array or a number does.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  protocol::PKCS7Req req;
  std::pair<const char*, std::string*> texts[] = {
      {"package_info", &req.PackageInfo}, {"trust_pid", &req.TrustPid},
      {"cert_number", &req.CertNumber},   {"data", &req.Data},
      {"chunk_data", &req.ChunkData},     {"p7_sign", &req.P7Sign},
  };
  // A missing or null member leaves the field at its default. A present member of another type
  // rejects the whole body.
  for (auto& [key, member] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *member = it->get<std::string>();
  }
  auto tsa = j.find("tsa_type");
  if (tsa != j.end() && !tsa->is_null()) {
    // tsa_type must be a JSON integer, and a negative one such as -1 is accepted. 1.0 or "1"
    // reject the body.
    if (!tsa->is_number_integer()) return std::nullopt;
    req.TsaType = tsa->get<int64_t>();
  }
  return req;
}

StatusOr<Signer> LoadSigner(const SignerEntry& entry) {
  // Empties this thread's OpenSSL error queue so that failures below are not mixed with older
  // errors.
  ERR_clear_error();
  Signer s;
  s.cert_number = entry.cert_number;

  StatusOr<Bytes> key_text = ReadWholeFile(entry.key_file);
  if (!key_text.ok()) return key_text.status();
  // The memory BIO reads key_text in place, so key_text must outlive key_bio. The order of the two
  // local declarations ensures this.
  UniquePtr<BIO> key_bio(
      BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  s.key.reset(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!s.key) return Error(entry.key_file + ": no private key");

  StatusOr<Bytes> chain_text = ReadWholeFile(entry.chain_file);
  if (!chain_text.ok()) return chain_text.status();
  UniquePtr<BIO> chain_bio(BIO_new_mem_buf(
      chain_text->data(), static_cast<int>(chain_text->size())));
  UniquePtr<X509> first;
  // Reads certificates until the PEM reader finds no more, storing each one as DER in file order.
  // The first certificate is kept for the key check, and a junk line before the first block does
  // not stop loading.
  while (true) {
    UniquePtr<X509> cert(
        PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return Error(entry.chain_file + ": bad certificate");
    s.chain.emplace_back(der, der + len);
    // i2d_X509 allocated der because it was given a null pointer, so the bytes are copied into the
    // chain and freed here.
    OPENSSL_free(der);
    if (!first) first = std::move(cert);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (!first) return Error(entry.chain_file + ": no certificate");
  // Returns 1 only when the key matches the first certificate's public key. The queue is cleared
  // so a mismatch leaves no error behind.
  if (X509_check_private_key(first.get(), s.key.get()) != 1) {
    ERR_clear_error();
    return Error(entry.key_file + ": key does not match " + entry.chain_file);
  }
  return s;
}

SignHandler::SignHandler(std::vector<AppEntry> apps,
                         std::vector<Signer> signers, int64_t timestamp_window,
                         Fault fault)
    : apps_(std::move(apps)),
      signers_(std::move(signers)),
      window_(timestamp_window),
      fault_(fault) {}

Answer SignHandler::Handle(const Incoming& in, int64_t now) const {
  // Faults of the transport or of a broken front end come before any check.
  switch (fault_) {
    case Fault::kHttp500:
      return JsonAnswer(500, Json{{"code", 500}, {"message", "internal error"}},
                        "fault http500");
    case Fault::kHtml:
      return Answer{502, "text/html; charset=utf-8",
                    "<html><head><title>502 Bad Gateway</title></head>"
                    "<body><h1>502 Bad Gateway</h1></body></html>\n",
                    "fault html"};
    case Fault::kEmpty:
      return Answer{200, std::string(kJsonType), "", "fault empty"};
    default:
      break;
  }

  // Parsing comes before authentication, so a malformed body gets 400 even when its signature is
  // correct.
  std::optional<protocol::PKCS7Req> req = ParseRequest(in.body);
  if (!req) return Failure(400, 400, "invalid request body");

  const AppEntry* app = nullptr;
  // There is no break, so with duplicate appids the last entry wins. The signer lookup below
  // behaves the same way.
  for (const AppEntry& a : apps_) {
    if (a.appid == in.appid) app = &a;
  }
  if (app == nullptr) return Failure(401, 401, "unknown appid");

  char* end = nullptr;
  // strtoll stops at the first non-digit, so "17e8" leaves end at 'e' and is refused. An empty
  // string would parse as 0 with end at the terminator, which is why the empty check is needed.
  // With window_ 300 and now 1700000000, timestamps from 1699999700 through 1700000300 pass.
  long long ts = std::strtoll(in.timestamp.c_str(), &end, 10);
  if (in.timestamp.empty() || *end != '\0' || ts < now - window_ ||
      ts > now + window_) {
    return Failure(401, 401, "timestamp out of range");
  }

  // The expected signature is rebuilt from the parsed request and the header values. A body
  // changed after signing (its data or tsa_type, in the tests) therefore no longer matches.
  std::string canonical = protocol::CanonicalText(*req, in.appid, in.timestamp);
  if (!SameText(protocol::RequestSignature(canonical, app->secret),
                in.signature)) {
    return Failure(401, 401, "signature mismatch");
  }

  const Signer* signer = nullptr;
  for (const Signer& s : signers_) {
    if (s.cert_number == req->CertNumber) signer = &s;
  }
  if (signer == nullptr) return Failure(404, 404, "unknown cert_number");

  std::optional<Bytes> digest = DecodeDigest(req->Data);
  if (!digest) return Failure(400, 400, "invalid data");
  std::optional<Bytes> chunk;
  // An empty chunk_data means whole-file signing. Any non-empty value must itself decode to a
  // 32-byte digest.
  if (!req->ChunkData.empty()) {
    chunk = DecodeDigest(req->ChunkData);
    if (!chunk) return Failure(400, 400, "invalid chunk_data");
  }

  // Answer faults act only here, after every check has passed, so a request that fails
  // authentication is refused the same way under any fault.
  switch (fault_) {
    case Fault::kAlreadySigned:
      return JsonAnswer(
          200, Json{{"code", 1}, {"message", protocol::alreadySignedMarker}},
          "fault already-signed");
    case Fault::kEmptyJson:
      return JsonAnswer(200, Json::object(), "fault emptyjson");
    default:
      break;
  }

  switch (fault_) {
    case Fault::kNulBytes:
      return SignData(Base64Encode(Bytes(3, 0)), "fault nul-bytes");
    case Fault::kPlainText:
      return SignData(Base64Encode(AsBytes("this is no signature\n")),
                      "fault plain-text");
    case Fault::kOtherDigest:
      // A genuine signature, but of another file.
      (*digest)[0] ^= 0xff;
      if (chunk) (*chunk)[0] ^= 0xff;
      break;
    default:
      break;
  }

  StatusOr<std::string> pem =
      testkit::BuildSignFile(signer->key.get(), signer->chain, *digest,
                             chunk ? ByteView(*chunk) : ByteView());
  if (!pem.ok()) return Failure(500, 500, "signing failed");

  std::string sign_data = Base64Encode(AsBytes(*pem));
  std::string outcome = std::string("signed ") +
                        (chunk ? "with chunk signer" : "whole file") +
                        " cert_number=" + signer->cert_number +
                        " tsa_type=" + std::to_string(req->TsaType);
  // At most one post-signing fault applies. It alters sign_data or the outcome after the genuine
  // file has been built.
  if (fault_ == Fault::kOtherDigest) {
    outcome += ", other digests";
  } else if (fault_ == Fault::kLineBreaks) {
    sign_data = BreakLines(sign_data);
    outcome += ", line breaks";
  } else if (fault_ == Fault::kBadBase64) {
    // Inserts '!' after the first ten characters, or at the end of shorter text, so decoding fails
    // at byte 10.
    size_t cut = std::min<size_t>(10, sign_data.size());
    sign_data = sign_data.substr(0, cut) + '!' + sign_data.substr(cut);
    outcome += ", broken base64";
  }
  return SignData(sign_data, outcome);
}

}  // namespace tolvex::signservice
