// Writes the seed corpora of the fuzz targets into OUT/seeds/NAME/ and the
// roots that the signature seeds chain to into OUT/trust/, where the
// verification targets load them from. The signature seeds sign the digests
// of fuzz_support.h, so that they verify fully; so do the time-stamp seeds,
// whose authority's root is OUT/tsp-root.der.
// Usage: tolvex_fuzz_seeds OUT
#include <openssl/ts.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/pem.h"
#include "fuzz/fuzz_support.h"
#include "protocol/records.h"
#include "protocol/request_json.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"
#include "tsp/der_parse.h"
#include "tsp/issuer.h"
#include "tsp/request.h"
#include "tsp/ts_ptr.h"

namespace tolvex::fuzz {
namespace {

namespace fs = std::filesystem;
using testkit::Issued;
using testkit::KeyType;

// Every failure ends the whole run with status 1. Files written before the failure stay on disk.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tolvex_fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a StatusOr or dies, with `what` in front of the status message. The value is moved out,
// so move-only results such as `Issued` (which owns a key) pass through.
template <typename T>
T Must(StatusOr<T> v, const std::string& what) {
  if (!v.ok()) Die(what + ": " + v.status().message());
  return std::move(v).value();
}

void Write(const fs::path& path, std::string_view data) {
  Status s = testkit::WriteTextFile(path.string(), data);
  if (!s.ok()) Die(s.message());
}

// Copies the bytes unchanged into a string, NUL bytes included, so DER bodies can go through the
// same text writer as PEM.
std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

// Arguments as the options target reads them: joined by NUL bytes.
std::string Argv(std::initializer_list<std::string_view> args) {
  std::string out;
  for (std::string_view a : args) {
    // The separator goes only before an argument that follows non-empty output: {"-s"} gives "-s",
    // and {"a", "b"} gives "a\0b". An empty first argument therefore adds nothing: {"", "x"} gives
    // "x".
    if (!out.empty()) out.push_back('\0');
    out.append(a);
  }
  return out;
}

// Three chains: an RSA root over an intermediate over a leaf, an SM2 root over a leaf, and a
// second RSA root over a leaf. PublishRoots publishes only rsa_root and sm2_root, so the untrusted
// pair never reaches a trusted root.
struct Pki {
  Issued rsa_root, rsa_intermediate, rsa_leaf;
  Issued sm2_root, sm2_leaf;
  Issued untrusted_root, untrusted_leaf;
};

// Each issuer is made before the certificate it signs, because MakeIntermediate and MakeLeaf take
// the issuer's `Issued`.
Pki MakePki() {
  Pki p;
  p.rsa_root =
      Must(testkit::MakeRoot(KeyType::kRsa2048, "Fuzz RSA Root"), "root");
  p.rsa_intermediate =
      Must(testkit::MakeIntermediate(KeyType::kRsa2048, "Fuzz RSA Intermediate",
                                     p.rsa_root),
           "intermediate");
  p.rsa_leaf = Must(testkit::MakeLeaf(KeyType::kRsa2048, "Fuzz RSA Signer",
                                      p.rsa_intermediate),
                    "leaf");
  p.sm2_root = Must(testkit::MakeRoot(KeyType::kSm2, "Fuzz SM2 Root"), "root");
  p.sm2_leaf = Must(
      testkit::MakeLeaf(KeyType::kSm2, "Fuzz SM2 Signer", p.sm2_root), "leaf");
  p.untrusted_root = Must(
      testkit::MakeRoot(KeyType::kRsa2048, "Fuzz Untrusted Root", 5), "root");
  p.untrusted_leaf =
      Must(testkit::MakeLeaf(KeyType::kRsa2048, "Fuzz Untrusted Signer",
                             p.untrusted_root),
           "leaf");
  return p;
}

Bytes SignerInfo(const Issued& who, ByteView digest,
                 std::vector<Bytes> unauthenticated = {}) {
  return Must(signkit::SignerInfoOf(who, digest, std::move(unauthenticated)),
              "signer info");
}

// who's SignedData over whole, with a chunk signer over chunk when given.
Bytes Valid(const Issued& who, std::vector<Bytes> certs, bool with_chunk) {
  // The chunk signer rides as an attribute inside the whole-file signer info, so a with_chunk seed
  // holds two signatures by the same key, one per digest.
  std::vector<Bytes> attrs;
  if (with_chunk) {
    attrs.push_back(
        signkit::ChunkSignerAttribute(SignerInfo(who, ChunkDigest())));
  }
  return signkit::SignedDataOf(
      WholeDigest(), std::move(certs),
      {SignerInfo(who, WholeDigest(), std::move(attrs))});
}

// A level that fails (it signs another digest) and carries nested.
Bytes FailingWith(const Issued& who, std::vector<Bytes> nested) {
  // Each nested SignedData becomes its own attribute. The level itself signs OtherDigest, so a
  // verifier checking against WholeDigest or ChunkDigest must reject it and can succeed only
  // through what is nested.
  std::vector<Bytes> attrs;
  for (const Bytes& sd : nested) {
    attrs.push_back(signkit::NestedSignatureAttribute(sd));
  }
  return signkit::SignedDataOf(
      OtherDigest(), {who.der},
      {SignerInfo(who, OtherDigest(), std::move(attrs))});
}

void WriteSignatureSeeds(const fs::path& out, const Pki& p) {
  // Leaf first, then the intermediate. The root is left out because the verifier gets it from the
  // published trust directory.
  const std::vector<Bytes> rsa_chain = {p.rsa_leaf.der, p.rsa_intermediate.der};
  // "nested-two-levels" puts two attributes under a failing SM2 level. The first is a failing
  // untrusted level with nothing nested. The second fails too but nests a valid RSA chunk
  // signature, so acceptance needs the walk to go two levels down.
  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"rsa-whole", Valid(p.rsa_leaf, rsa_chain, false)},
      {"rsa-chunk", Valid(p.rsa_leaf, rsa_chain, true)},
      {"rsa-root-signs", Valid(p.rsa_root, {p.rsa_root.der}, true)},
      {"sm2-whole", Valid(p.sm2_leaf, {p.sm2_leaf.der}, false)},
      {"sm2-chunk", Valid(p.sm2_leaf, {p.sm2_leaf.der, p.sm2_root.der}, true)},
      {"untrusted", Valid(p.untrusted_leaf,
                          {p.untrusted_leaf.der, p.untrusted_root.der}, true)},
      {"nested-sm2-chunk",
       FailingWith(p.rsa_leaf, {Valid(p.sm2_leaf, {p.sm2_leaf.der}, true)})},
      {"nested-two-levels",
       FailingWith(
           p.sm2_leaf,
           {FailingWith(p.untrusted_leaf, {}),
            FailingWith(p.rsa_leaf, {Valid(p.rsa_leaf, rsa_chain, true)})})},
  };
  // The service's own form, made by the builder the signing service uses.
  std::string built =
      Must(signkit::BuildSignFile(p.rsa_leaf.key.get(), rsa_chain,
                                  WholeDigest(), ChunkDigest()),
           "sign file");
  Write(out / "verify" / "service-rsa-chunk.pem", built);
  // The envelope target takes a raw DER body, so the builder's PEM is decoded before it joins that
  // corpus.
  std::optional<Bytes> built_der = DecodeFirstPemBlock(built);
  if (!built_der) Die("builder's PEM does not decode");
  Write(out / "envelope" / "service-rsa-chunk.der", Text(*built_der));

  // Each seed is written three ways from the same envelope body: armoured PEM for verify, raw DER
  // for envelope, and PEM after a 0x01 byte for verify_inputs.
  for (const auto& [name, sd] : seeds) {
    Bytes body = signkit::BuildEnvelope(sd);
    Write(out / "verify" / (name + ".pem"), signkit::ArmorPem(body));
    Write(out / "envelope" / (name + ".der"), Text(body));
    // tolvex-iso-verify --show: an odd first byte, then the file.
    Write(out / "verify_inputs" / ("show-" + name),
          "\x01" + signkit::ArmorPem(body));
  }
}

// tolvex-iso-verify --manifest: an even first byte, then a checksum list as
// sha256sum writes it (text, binary, an escaped name) with a few lines that
// do not parse.
void WriteManifestSeeds(const fs::path& out) {
  // 64 hex characters, the length of a SHA-256 checksum line.
  const std::string hash(64, 'a');
  // The lines cover a text-mode entry, a binary-mode '*' entry ending in CRLF, a
  // backslash-prefixed entry with an escaped name, and a blank line.
  Write(out / "verify_inputs" / "manifest",
        std::string(1, '\0') + hash + "  a.iso\n" + hash + " *sub/b.iso\r\n" +
            "\\" + hash + "  c\\nd\\\\e\n\n");
  // Each line varies one thing: a different line format, a 32-character hash, a name climbing out
  // with "..", and an absolute name.
  Write(out / "verify_inputs" / "manifest-bad",
        std::string(1, '\0') + "SHA256 (a.iso) = " + hash + "\n" +
            hash.substr(0, 32) + "  b.iso\n" + hash + "  ../c.iso\n" + hash +
            "  /etc/d\n");
}

void WriteCertSeeds(const fs::path& out, const Pki& p) {
  // IssueCert is called without an issuer argument here, while the SHA-1 and not-a-CA certificates
  // pass &p.rsa_root.
  Issued p256 =
      Must(testkit::IssueCert(testkit::CertSpec{.common_name = "P-256"},
                              testkit::PooledKey(KeyType::kP256)),
           "p256");
  testkit::CertSpec sha1{.common_name = "SHA-1 Leaf",
                         .digest = testkit::CertDigest::kSha1WithRsa};
  Issued sha1_leaf =
      Must(testkit::IssueCert(sha1, testkit::PooledKey(KeyType::kRsa2048, 2),
                              &p.rsa_root),
           "sha1");
  // A certificate with ca false that still signs a leaf, so a chain through a link that is not a
  // CA can be checked.
  testkit::CertSpec no_ca{.common_name = "Not a CA", .ca = false};
  Issued not_ca =
      Must(testkit::IssueCert(no_ca, testkit::PooledKey(KeyType::kRsa2048, 3),
                              &p.rsa_root),
           "not a CA");
  Issued under_not_ca = Must(
      testkit::MakeLeaf(KeyType::kRsa2048, "Under Not a CA", not_ca), "leaf");
  // The cert target takes the first block as the certificate, the later ones as intermediates, and
  // the last one as the root of its second check. "rsa-leaf-chain" is thus checked with the
  // intermediate standing as root, and a single-block seed is checked against itself.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"rsa-root", p.rsa_root.pem},
      {"rsa-leaf-chain", p.rsa_leaf.pem + p.rsa_intermediate.pem},
      {"rsa-leaf-alone", p.rsa_leaf.pem},
      {"sm2-leaf", p.sm2_leaf.pem},
      {"sm2-leaf-root", p.sm2_leaf.pem + p.sm2_root.pem},
      {"untrusted-chain", p.untrusted_leaf.pem + p.untrusted_root.pem},
      {"p256-self-signed", p256.pem},
      {"sha1-leaf", sha1_leaf.pem},
      {"link-not-ca", under_not_ca.pem + not_ca.pem},
  };
  for (const auto& [name, text] : seeds) {
    Write(out / "cert" / (name + ".pem"), text);
  }
  // The only DER seed, for the target's direct parseCertificate call on the raw input.
  Write(out / "cert" / "rsa-root.der", Text(p.rsa_root.der));
}

void WriteOptionSeeds(const fs::path& out) {
  // Single- and double-dash names, "=" values and separate values, a hex integer, help, an
  // undefined flag, three dashes, an integer with a bad prefix, one too large to fit, a bad
  // boolean, a flag with no value, and "--" ending the options.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"verify", Argv({"-f", "a.iso", "-s", "a.iso_sign"})},
      {"sign", Argv({"-f", "./x/../a.iso", "--conf", "c.yaml", "-tsa", "-1"})},
      {"combined",
       Argv({"--f=a.iso", "-conf=c.yaml", "--s", "a.iso_sign", "--tsa=0x1"})},
      {"help", Argv({"-help"})},
      {"h", Argv({"-h=false", "-h", "-f", "a"})},
      {"undefined", Argv({"-x", "-f", "a"})},
      {"bad-syntax", Argv({"---f"})},
      {"bad-int", Argv({"-tsa", "0b1_0_9"})},
      {"big-int", Argv({"-tsa", "99999999999999999999"})},
      {"bad-bool", Argv({"-h=\x01\"\\maybe"})},
      {"missing", Argv({"-s"})},
      {"end", Argv({"--", "-f", "a"})},
  };
  for (const auto& [name, text] : seeds) Write(out / "options" / name, text);
}

void WriteConfigSeeds(const fs::path& out) {
  // Plain mappings, a flow mapping, an anchor with alias and a tag, block scalars, a top-level
  // sequence instead of a mapping, an unclosed flow, and empty text.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"plain",
       "host: \"https://sign.example:8443/prefix\"\ncert: \"0012\"\n"
       "appid: app\nsecret: s3cret\n"},
      {"flow", "{host: h, cert: 12, appid: [a, b], secret: ~}\n"},
      {"anchors", "base: &b x\nhost: *b\ncert: !!str 7\nextra: {a: [1, 2]}\n"},
      {"block", "secret: |\n  line one\n  line two\nappid: >-\n  folded\n"},
      {"list", "- host\n- cert\n"},
      {"broken", "host: [unclosed\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : seeds) Write(out / "config" / name, text);
}

void WriteResponseSeeds(const fs::path& out, const std::string& sign_file) {
  // The whole sign file is base64-encoded, as a successful answer carries it.
  std::string b64 = Base64Encode(AsBytes(sign_file));
  // "signed-lines" adds non-ASCII bytes before the object and keys in mixed case. It breaks the
  // base64 with an escaped CRLF after 64 characters, which needs the encoded text to be longer
  // than that.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"signed", "{\"code\":0,\"message\":\"\",\"data\":{\"sign_data\":\"" +
                     b64 + "\"}}"},
      {"signed-lines", "\xe2\x80\x83{\"Code\":0,\"DATA\":{\"Sign_Data\":\"" +
                           b64.substr(0, 64) + "\\r\\n" + b64.substr(64) +
                           "\"}}\n"},
      {"already-signed",
       "{\"code\":1,\"message\":\"Here a same certificate present or p7 is "
       "wrong\"}"},
      {"error", "{\"code\":-3,\"message\":\"\\u7b7e\\u540d\\ud83d\\ude00\"}"},
      {"nulls", "{\"code\":null,\"message\":null,\"data\":null}"},
      {"wrong-type", "{\"code\":\"0\",\"data\":[]}"},
      {"empty-object", "{}"},
      {"two-values", "{} {}"},
      {"bad-base64", "{\"data\":{\"sign_data\":\"LS0t!LS0=\"}}"},
  };
  for (const auto& [name, text] : seeds) Write(out / "response" / name, text);
}

// Requests as the signing server scans them: appid, time-stamp and body,
// split at NUL bytes.
void WriteServerRequestSeeds(const fs::path& out) {
  protocol::PKCS7Req req;
  req.CertNumber = "2001";
  req.Data = Base64Encode(WholeDigest());
  req.ChunkData = Base64Encode(ChunkDigest());
  req.TsaType = -1;
  std::string chunked = protocol::EncodeRequestJson(req);
  // The same request is encoded again without chunk data, and with package info and trust pid that
  // need JSON escaping.
  req.ChunkData.clear();
  req.PackageInfo = "pkg <&> \xe4\xb8\xad";
  req.TrustPid = "\x01\\\"";
  std::string escaped = protocol::EncodeRequestJson(req);
  // Order matches the server target's split: appid, time-stamp, body. "escaped" uses an appid with
  // a space and '+' and a negative time-stamp. "nested" gives a body that is not request-shaped.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"chunked", Argv({"release-ci", "1700000000", chunked})},
      {"escaped", Argv({"app id+", "-5", escaped})},
      {"nested",
       Argv({"a", "1", "{\"x\":[{\"y\":null}],\"data\":\"\\u00e9\"}"})},
  };
  for (const auto& [name, text] : seeds) {
    Write(out / "server_request" / name, text);
  }
}

// A granted response of a time-stamp authority over WholeDigest, the token
// alone, and a rejection; the authority's root goes to root_path.
void WriteTspSeeds(const fs::path& out, const fs::path& root_path) {
  testkit::CertSpec root_options;
  root_options.common_name = "Fuzz TSA Root";
  root_options.ca = true;
  root_options.key_cert_sign = true;
  Issued root = Must(
      testkit::IssueCert(root_options, testkit::PooledKey(KeyType::kP256, 0)),
      "time-stamp root");
  testkit::CertSpec tsa_options;
  tsa_options.common_name = "Fuzz TSA";
  // extendedKeyUsage: id-kp-timeStamping alone.
  tsa_options.extensions.push_back({"2.5.29.37",
                                    true,
                                    {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01,
                                     0x05, 0x05, 0x07, 0x03, 0x08}});
  Issued tsa =
      Must(testkit::IssueCert(tsa_options,
                              testkit::PooledKey(KeyType::kP256, 1), &root),
           "time-stamp authority");
  tsp::IssuerConfig config;
  // The key is moved out of tsa, so only tsa.der is used afterwards.
  config.key = std::move(tsa.key);
  config.cert = tsa.der;
  config.policy_oid = "1.2.3.4.1";
  config.allow_unsynchronised = true;
  std::unique_ptr<tsp::TsaIssuer> issuer =
      Must(tsp::TsaIssuer::Create(std::move(config)), "time-stamp authority");
  tsp::Request request = Must(tsp::MakeRequest(WholeDigest()), "request");
  Bytes response = Must(issuer->Respond(request.der), "time-stamp response");
  Write(out / "tsp_token" / "response.der", Text(response));
  // The token is required, since token.der is cut from this granted response.
  UniquePtr<TS_RESP> parsed = tsp::ParseWhole<TS_RESP>(response, d2i_TS_RESP);
  if (!parsed || TS_RESP_get_token(parsed.get()) == nullptr) {
    Die("time-stamp response without a token");
  }
  // The first i2d_PKCS7 call, with a null output, only measures. The second writes into token and
  // advances p past the written bytes.
  int size = i2d_PKCS7(TS_RESP_get_token(parsed.get()), nullptr);
  if (size <= 0) Die("time-stamp token");
  Bytes token(static_cast<size_t>(size));
  unsigned char* p = token.data();
  i2d_PKCS7(TS_RESP_get_token(parsed.get()), &p);
  Write(out / "tsp_token" / "token.der", Text(token));
  // "no request" is not DER. Respond must still answer it with a response and not an error, or
  // Must stops the run.
  Write(out / "tsp_token" / "rejection.der",
        Text(Must(issuer->Respond(ToBytes("no request")), "rejection")));
  // The time-stamp root is written only after every time-stamp seed is on disk.
  Write(root_path, Text(root.der));
}

// Roots become visible whole: written under another name, then renamed.
void PublishRoots(const fs::path& trust, const Pki& p) {
  // The directory is emptied first, so the loader finds only this run's two roots and nothing left
  // from before.
  fs::create_directories(trust);
  for (const auto& entry : fs::directory_iterator(trust)) {
    fs::remove(entry.path());
  }
  for (const auto& [name, issued] :
       {std::pair{"fuzz-rsa-root.crt", &p.rsa_root},
        std::pair{"fuzz-sm2-root.crt", &p.sm2_root}}) {
    Write(trust / (std::string(name) + ".part"), issued->pem);
    // The full PEM is written under the ".part" name and only then renamed to the ".crt" name.
    fs::rename(trust / (std::string(name) + ".part"), trust / name);
  }
}

}  // namespace
}  // namespace tolvex::fuzz

int main(int argc, char** argv) {
  using namespace tolvex::fuzz;  // NOLINT
  // Any argument count other than one output directory prints usage and returns 2, the same code
  // the trust bench uses for bad arguments.
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvex_fuzz_seeds OUT\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path seeds = out / "seeds";
  // Only the seeds tree is removed here; the trust directory is cleared inside PublishRoots.
  fs::remove_all(seeds);
  for (const char* name :
       {"verify", "envelope", "cert", "options", "config", "response",
        "verify_inputs", "server_request", "tsp_token"}) {
    // All corpus directories are made up front; the writers only join names onto them.
    fs::create_directories(seeds / name);
  }
  Pki pki = MakePki();
  WriteSignatureSeeds(seeds, pki);
  WriteCertSeeds(seeds, pki);
  WriteOptionSeeds(seeds);
  WriteConfigSeeds(seeds);
  // The response seeds carry an SM2 sign file, while the verify corpus's service seed is RSA.
  WriteResponseSeeds(seeds, Must(tolvex::signkit::BuildSignFile(
                                     pki.sm2_leaf.key.get(), {pki.sm2_leaf.der},
                                     WholeDigest(), ChunkDigest()),
                                 "sign file"));
  WriteManifestSeeds(seeds);
  WriteServerRequestSeeds(seeds);
  WriteTspSeeds(seeds, out / "tsp-root.der");
  // Roots are published last, so a run that dies earlier leaves the previous trust directory as it
  // was.
  PublishRoots(out / "trust", pki);
  return 0;
}
