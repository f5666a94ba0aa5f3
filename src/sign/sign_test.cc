/*
 * Tests clientSign against StubService, a local HTTP server that checks each request's
 * authentication headers, records the parsed request and answers either with a fixed body or with
 * a real signature file that the stub signer builds over the digests sent. ClientSignTest gives
 * each test a temporary directory, a proxy environment and one stub. Its Sign calls clientSign
 * with a passing host check and captures stdout. The cases cover the chunk-digest threshold,
 * clamping of tsa, each kind of service answer, and verification of the answer before it replaces
 * an earlier signature file. They also cover how that file is written: its mode kept, symbolic
 * links followed, and failed writes or unopenable paths leaving the directory as it was.
 */
#include "sign/sign.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/print.h"
#include "client/sign.h"
#include "client/testing.h"
#include "protocol/request_signing.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::sign {
namespace {

using client::testing::FdCapture;
using client::testing::LocalServer;
using client::testing::ProxyEnv;
using client::testing::TempDir;
using ::testing::HasSubstr;

// The stub checks requests against these same credentials, so Sign must pass them unchanged.
constexpr char kAppId[] = "app-9";
constexpr char kSecret[] = "s3cret";
constexpr char kCert[] = "cert-no-1";
// The status message of every failed run; the reason is printed to stdout before it instead.
constexpr char kFailed[] = "[qv ERR] failed to sign the elf";
// The two lines that follow the digest lines in the output of each run that gets its digests.
constexpr char kBothLines[] = "这里吗\n是这里\n";

// OpenSSL's one-shot SHA-256 into a 32-byte buffer; n receives the length written.
Bytes Sha256Of(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// SHA-256 over the SHA-256 digests of the 1 MiB chunks.
Bytes ChunkDigestOf(ByteView data) {
  Bytes joined;
  // 1048576 is 1 MiB and the last chunk takes what is left: 4194304 bytes give four full chunks,
  // while 4194305 would add a fifth chunk of one byte.
  for (size_t at = 0; at < data.size(); at += 1048576) {
    Bytes d =
        Sha256Of(data.subspan(at, std::min<size_t>(1048576, data.size() - at)));
    joined.insert(joined.end(), d.begin(), d.end());
  }
  return Sha256Of(joined);
}

// The signer of the stub service: an RSA leaf under a root of its own,
// which no trust store holds.
struct StubSigner {
  // root issues leaf; both certificates go into each signature file the stub makes.
  testkit::Issued root, leaf;
};

const StubSigner& Signer() {
  // Built once on first use and never freed, so every signature file in the process names the same
  // certificates; a failure aborts the test binary.
  static const StubSigner* signer = [] {
    auto root = testkit::MakeRoot(testkit::KeyType::kRsa2048, "Stub Root");
    if (!root.ok()) std::abort();
    auto leaf =
        testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Stub Signer", *root);
    if (!leaf.ok()) std::abort();
    return new StubSigner{std::move(root).value(), std::move(leaf).value()};
  }();
  return *signer;
}

// The signature file the stub signer makes over the digests (chunk empty
// below the chunk threshold).
std::string SignatureOver(ByteView whole, ByteView chunk) {
  const StubSigner& s = Signer();
  // The leaf's key signs, and the leaf and root certificates are embedded in that order.
  StatusOr<std::string> pem = signkit::BuildSignFile(
      s.leaf.key.get(), {s.leaf.der, s.root.der}, whole, chunk);
  if (!pem.ok()) std::abort();
  return *pem;
}

// A success answer that carries text as the signature.
std::string SignDataAnswer(ByteView text) {
  // The JSON the client reads as a success: code 0, with data.sign_data holding the base64 of
  // text.
  return R"({"code":0,"message":"","data":{"sign_data":")" +
         Base64Encode(text) + "\"}}";
}

Bytes Content(size_t size) {
  Bytes b(size);
  // A reproducible pattern, e.g. byte 1 is 38 and byte 9 is 30 (286 mod 256), so files near the
  // threshold get known content.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// The signing service stub: checks each request's authentication, keeps
// the parsed request and gives the answer the test chose.
class StubService {
 public:
  StubService() {
    server_.server().Post(
        "/api/v1/pkcs7/sign",
        [this](const httplib::Request& r, httplib::Response& res) {
          // The handler runs on the server's thread while the test reads results, so every member
          // is reached under mu_.
          std::lock_guard<std::mutex> lock(mu_);
          ++count_;
          protocol::PKCS7Req req;
          // All seven fields must be present and well typed; otherwise parsing throws, the answer
          // is 400 and a "body:" problem is recorded, with the request counted but not kept.
          try {
            nlohmann::json j = nlohmann::json::parse(r.body);
            req.PackageInfo = j.at("package_info");
            req.TrustPid = j.at("trust_pid");
            req.CertNumber = j.at("cert_number");
            req.Data = j.at("data");
            req.ChunkData = j.at("chunk_data");
            req.P7Sign = j.at("p7_sign");
            req.TsaType = j.at("tsa_type");
          } catch (const nlohmann::json::exception& e) {
            res.status = 400;
            problems_.push_back(std::string("body: ") + e.what());
            return;
          }
          // Recomputes the request signature from the parsed fields, the test app id and the
          // timestamp header with the secret; a mismatch is only recorded, so tests see it through
          // problems().
          std::string want = protocol::RequestSignature(
              protocol::CanonicalText(req, kAppId,
                                      r.get_header_value("X-Zyv-Timestamp")),
              kSecret);
          if (r.get_header_value("X-Zyv-Appid") != kAppId ||
              r.get_header_value("X-Zyv-Signature") != want) {
            problems_.push_back("authentication");
          }
          requests_.push_back(req);
          // After Answer(), the fixed body is sent whatever the request held.
          if (!genuine_) {
            res.set_content(answer_, "application/json");
            return;
          }
          // Small files send an empty chunk_data, which must decode to empty bytes so
          // SignatureOver adds no chunk signer.
          StatusOr<Bytes> whole = Base64Decode(req.Data);
          StatusOr<Bytes> chunk = Base64Decode(req.ChunkData);
          if (!whole.ok() || !chunk.ok()) {
            res.status = 400;
            problems_.push_back("digests");
            return;
          }
          // The padding goes before the PEM text, and last_signature_ keeps exactly what was sent
          // for comparison with the written file.
          last_signature_ = padding_ + SignatureOver(*whole, *chunk);
          res.set_content(SignDataAnswer(AsBytes(last_signature_)),
                          "application/json");
        });
    server_.Start();
  }

  std::string Url() const { return server_.Url(); }
  // Switches to a fixed body and turns genuine answers off until AnswerGenuine is called.
  void Answer(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(body);
    genuine_ = false;
  }
  // Answers each request with a signature file over its digests, after
  // padding (text that a reader of the file skips).
  void AnswerGenuine(std::string padding = "") {
    std::lock_guard<std::mutex> lock(mu_);
    padding_ = std::move(padding);
    genuine_ = true;
  }
  // The signature file of the last genuine answer.
  std::string last_signature() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_signature_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  std::vector<protocol::PKCS7Req> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }

 private:
  LocalServer server_;
  std::mutex mu_;
  int count_ = 0;
  // "{}" until a test chooses, which the client reads as an answer with no signature.
  std::string answer_ = "{}";
  bool genuine_ = false;
  std::string padding_;
  std::string last_signature_;
  std::vector<protocol::PKCS7Req> requests_;
  std::vector<std::string> problems_;
};

// What one clientSign call returned, with the stdout text it printed.
struct RunOutcome {
  Status status;
  std::string out;
};

class ClientSignTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& name, ByteView content) {
    std::string path = dir_.File(name);
    client::testing::WriteText(path, ToString(content));
    return path;
  }

  // The host check passed is OkStatus, so each call reaches the stub; tsa defaults to 0.
  RunOutcome Sign(const std::string& path, int64_t tsa = 0) {
    RunOutcome r;
    // The capture spans only this call, so out holds just this run's output.
    FdCapture out(1);
    r.status = clientSign(path, service_.Url(), kCert, kAppId, kSecret, tsa,
                          OkStatus());
    r.out = out.Text();
    return r;
  }

  // The names in the temporary directory, to find left-over files.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // Sorted for comparison with fixed lists; a leftover temporary file would show up as an extra
    // name.
    std::sort(names.begin(), names.end());
    return names;
  }

  ProxyEnv env_;
  TempDir dir_;
  StubService service_;
};

// The sizes sit on either side of 4194304 (4 MiB), the threshold the test takes
// sha256::chunkThreshold to be: one byte below sends only the whole digest, and at the threshold
// the chunk digest is added and printed as a second digest line.
TEST_F(ClientSignTest, ChunkDigestFromTheThresholdOn) {
  service_.AnswerGenuine();
  for (size_t size : {size_t{4194303}, size_t{4194304}}) {
    const Bytes content = Content(size);
    const std::string path = MakeFile("f" + std::to_string(size), content);
    RunOutcome r = Sign(path);
    ASSERT_TRUE(r.status.ok()) << size << ": " << r.status.message();

    const Bytes whole = Sha256Of(content);
    std::string want =
        FormatLine({path, "\n[digest]:", whole,
                    "\n[fileSize]:", static_cast<int64_t>(size)});
    // As in clientSign's size >= chunkThreshold, a file of exactly 4194304 bytes counts as
    // chunked.
    const bool chunked = size >= 4194304;
    if (chunked) {
      want += FormatLine({path, "\n[digestChunk]:", ChunkDigestOf(content),
                          "\n[fileSize]:", static_cast<int64_t>(size)});
    }
    EXPECT_EQ(r.out, want + kBothLines) << size;

    protocol::PKCS7Req req = service_.requests().back();
    EXPECT_EQ(req.Data, Base64Encode(whole));
    // Below the threshold chunk_data still goes out, as an empty string, since the stub requires
    // every field.
    EXPECT_EQ(req.ChunkData,
              chunked ? Base64Encode(ChunkDigestOf(content)) : std::string());
    EXPECT_EQ(req.CertNumber, kCert);
    // clientSign never sets these three fields, so they go out empty.
    EXPECT_EQ(req.PackageInfo, "");
    EXPECT_EQ(req.TrustPid, "");
    EXPECT_EQ(req.P7Sign, "");
    // The written file is byte for byte what the stub sent.
    EXPECT_EQ(client::testing::ReadText(path + "_sign"),
              service_.last_signature());
  }
  EXPECT_THAT(service_.problems(), ::testing::IsEmpty());
}

TEST_F(ClientSignTest, TsaValuesOutsideMinusOneToOneBecomeZero) {
  const std::string path = MakeFile("small", ToBytes("abc"));
  service_.AnswerGenuine();
  struct Case {
    int64_t option, sent;
  } cases[] = {{-1, -1}, {0, 0}, {1, 1}, {2, 0}, {-5, 0}, {INT64_MIN, 0}};
  for (const Case& c : cases) {
    RunOutcome r = Sign(path, c.option);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    // Each run sends one request, so the last one recorded belongs to this run.
    EXPECT_EQ(service_.requests().back().TsaType, c.sent) << c.option;
  }
  EXPECT_THAT(service_.problems(), ::testing::IsEmpty());
}

TEST_F(ClientSignTest, ServiceAnswers) {
  const Bytes content = ToBytes("content");
  const std::string digest_line =
      FormatLine({"", "\n[digest]:", Sha256Of(content), "\n[fileSize]:", 7});
  const std::string genuine = SignatureOver(Sha256Of(content), {});
  std::string broken;  // the signature's base64 in lines of 60
  const std::string text = Base64Encode(AsBytes(genuine));
  for (size_t at = 0; at < text.size(); at += 60) {
    // Literal JSON escapes end lines: "\r\n" after lines starting at 0, 120, 240 and "\n" after
    // those at 60, 180, so the client must drop both before decoding.
    broken += text.substr(at, 60) + (at % 120 == 0 ? "\\r\\n" : "\\n");
  }
  struct Case {
    std::string answer;
    bool ok;
    std::string printed;  // after the two progress lines
    // Null means no "_sign" file may exist afterwards.
    const char* file;     // the signature file afterwards, or null
  } cases[] = {
      {SignDataAnswer(AsBytes(genuine)), true, "", genuine.c_str()},
      {R"({"code":0,"data":{"sign_data":"QUJD"}})", false,
       "the signing service's answer is not a signature of this file: "
       "extract sign file failed!\n",
       nullptr},
      // An empty signature is no signature.
      {"{}", false, "the signing service returned an empty signature\n",
       nullptr},
      {R"({"code":0,"data":{"sign_data":""}})", false,
       "the signing service returned an empty signature\n", nullptr},
      {R"({"code":0,"data":{"sign_data":"\r\n"}})", false,
       "the signing service returned an empty signature\n", nullptr},
      {R"({"data":{"sign_data":")" + broken + "\"}}", true, "",
       genuine.c_str()},
      {R"({"code":1,"message":"x: Here a same certificate present or p7 is wrong!"})",
       true, "", nullptr},
      {R"({"code":3,"message":"unknown certificate"})", false,
       "unknown certificate\n", nullptr},
      {R"({"code":3,"message":""})", false, "\n", nullptr},
      {R"({"data":{"sign_data":"QU*D"}})", false,
       "illegal base64 data at input byte 2\n", nullptr},
      {R"({"code":"0"})", false,
       "json: cannot unmarshal string into field code of type int\n", nullptr},
  };
  // Each case signs a fresh file so that a "_sign" left by one case cannot satisfy the next.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = MakeFile("f" + std::to_string(n++), content);
    service_.Answer(c.answer);
    RunOutcome r = Sign(path);
    // The answer whose message says a same certificate is present succeeds without writing, as
    // already signed; other nonzero codes fail with their message printed.
    EXPECT_EQ(r.status.ok(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(r.status.message(), kFailed) << c.answer;
    }
    // Each case prints the digest line for its own path, the two progress lines and then only the
    // reason, whether it came from the service, the decoder or the verification.
    EXPECT_EQ(r.out, path + digest_line + kBothLines + c.printed) << c.answer;
    struct stat st;
    // stat only reports whether any "_sign" exists, which separates written from not written.
    bool exists = ::stat((path + "_sign").c_str(), &st) == 0;
    EXPECT_EQ(exists, c.file != nullptr) << c.answer;
    if (c.file) {
      EXPECT_EQ(client::testing::ReadText(path + "_sign"), c.file) << c.answer;
    }
  }
}

// One SignedData of the stub signer's certificate with the signer info
// that signer describes, whose content names content_digest.
Bytes SignedDataOf(const signkit::SignerSpec& signer, ByteView content_digest) {
  // Aborting on a failed build keeps a bad fixture from letting a case pass.
  StatusOr<Bytes> si = signkit::BuildSignerInfo(signer);
  if (!si.ok()) std::abort();
  // This SignedData carries only the leaf certificate, not the root.
  return signkit::SignedDataOf(content_digest, {Signer().leaf.der}, {*si});
}

// Only a signature of the file, with the digest that was sent, replaces the
// one there; every step of a verification applies but the chain to the
// trusted store (the stub's root is trusted nowhere).
TEST_F(ClientSignTest, AnswerThatIsNoSignatureOfTheFileIsRefused) {
  const Bytes small = ToBytes("content");
  const Bytes large = Content(4194304);
  const Bytes other = Sha256Of(ToBytes("another file"));
  const Bytes small_digest = Sha256Of(small);
  auto signer_over = [&](ByteView digest) {
    // A signer info over digest by the stub leaf, which the cases then spoil or wrap.
    return signkit::SignerOf(Signer().leaf, digest);
  };
  signkit::SignerSpec broken = signer_over(small_digest);
  // Makes the RSA signature value wrong while the digests still match.
  broken.corrupt_signature = true;
  // A failing signature that carries a valid nested one.
  signkit::SignerSpec carrier = signer_over(other);
  // The carrier signs another digest, so its own check fails, while the nested envelope signs the
  // small file; the last case expects that to be accepted.
  carrier.unauthenticated_attributes = {
      signkit::SetAttribute(signkit::BuildEnvelope(
          SignedDataOf(signer_over(small_digest), small_digest)))};
  auto armored = [](const Bytes& signed_data) {
    return signkit::ArmorPem(signkit::BuildEnvelope(signed_data));
  };
  const struct {
    const char* why;
    const Bytes* content;
    std::string answer;  // the signature file the service sends
    const char* reason;  // nullptr: written
  } cases[] = {
      {"three NUL bytes", &small, std::string(3, '\0'),
       "extract sign file failed!"},
      {"PEM around no envelope", &small, signkit::ArmorPem(ToBytes("junk")),
       "failed to verify pkcs7"},
      {"a signature of another file", &small, SignatureOver(other, {}),
       "[ERR] pkcs#7: failed to compare code digest"},
      {"a broken RSA signature", &small,
       armored(SignedDataOf(broken, small_digest)), "RSA 签名验证失败"},
      {"a large file's whole-file signature without chunk signer", &large,
       SignatureOver(Sha256Of(large), {}),
       "[ERR] pkcs#7: failed to compare code digest"},
      {"a chunk signer over another chunk digest", &large,
       SignatureOver(Sha256Of(large), other), "compare Signature different"},
      {"a signature of the file by an untrusted root", &small,
       SignatureOver(small_digest, {}), nullptr},
      {"a large file's signature with its chunk signer", &large,
       SignatureOver(Sha256Of(large), ChunkDigestOf(large)), nullptr},
      {"a nested signature of the file", &small,
       armored(SignedDataOf(carrier, other)), nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = MakeFile("f" + std::to_string(n++), *c.content);
    // An earlier signature file exists before each run: refused answers must leave it as
    // "earlier", accepted ones replace it with the answer exactly.
    client::testing::WriteText(path + "_sign", "earlier");
    service_.Answer(SignDataAnswer(AsBytes(c.answer)));
    RunOutcome r = Sign(path);
    // A null reason marks an answer that must be written; the untrusted root passes because
    // clientSign asks for no trust anchor.
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.status.ok()) << c.why << ": " << r.status.message();
      EXPECT_THAT(r.out, ::testing::EndsWith(kBothLines)) << c.why;
      EXPECT_EQ(client::testing::ReadText(path + "_sign"), c.answer) << c.why;
      continue;
    }
    EXPECT_EQ(r.status.message(), kFailed) << c.why;
    // The verifier's own reason, in whatever language it gives, follows the fixed prefix.
    EXPECT_THAT(r.out, ::testing::EndsWith(
                           std::string(kBothLines) +
                           "the signing service's answer is not a signature "
                           "of this file: " +
                           c.reason + "\n"))
        << c.why;
    EXPECT_EQ(client::testing::ReadText(path + "_sign"), "earlier") << c.why;
  }
}

TEST_F(ClientSignTest, AlreadySignedKeepsTheEarlierSignature) {
  const std::string path = MakeFile("a.iso", ToBytes("x"));
  client::testing::WriteText(path + "_sign", "earlier");
  // Code 9 with the same-certificate message counts as already signed: success, and the earlier
  // file stays untouched.
  service_.Answer(
      R"({"code":9,"message":"Here a same certificate present or p7 is wrong"})");
  RunOutcome r = Sign(path);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(client::testing::ReadText(path + "_sign"), "earlier");
}

TEST_F(ClientSignTest, ExistingSignatureFileIsReplacedWholeKeepingItsMode) {
  const std::string path = MakeFile("a.iso", ToBytes("x"));
  const std::string fresh = MakeFile("b.iso", ToBytes("y"));
  // A 5000-byte old file shows whether any of its bytes survive the replacement.
  client::testing::WriteText(path + "_sign", std::string(5000, 'o'));
  ::chmod((path + "_sign").c_str(), 0600);
  service_.AnswerGenuine();
  // With mask 027 a newly created file gets 0666 & ~027 = 0640, while the replaced one keeps its
  // 0600.
  mode_t old_mask = ::umask(027);
  RunOutcome r = Sign(path);
  RunOutcome created = Sign(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  EXPECT_EQ(client::testing::ReadText(path + "_sign"),
            SignatureOver(Sha256Of(ToBytes("x")), {}));
  struct stat st;
  ASSERT_EQ(::stat((path + "_sign").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // as it was
  ASSERT_EQ(::stat((fresh + "_sign").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the mask
  // Only these four names remain, so no temporary file is left beside them.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.iso", "a.iso_sign", "b.iso",
                                                 "b.iso_sign"}));
}

TEST_F(ClientSignTest, SymbolicLinkAtTheSignaturePathIsWrittenThrough) {
  const std::string path = MakeFile("a.iso", ToBytes("x"));
  const std::string dangling = MakeFile("b.iso", ToBytes("y"));
  ASSERT_EQ(::mkdir(dir_.File("store").c_str(), 0755), 0);
  client::testing::WriteText(dir_.File("store/a.sig"), "earlier");
  // A relative link, resolved from the link's own directory, to an existing file.
  ASSERT_EQ(::symlink("store/a.sig", (path + "_sign").c_str()), 0);
  // An absolute link to a file that does not exist yet, so the write must create the target.
  ASSERT_EQ(
      ::symlink(dir_.File("store/b.sig").c_str(), (dangling + "_sign").c_str()),
      0);
  service_.AnswerGenuine();
  for (const std::string& p : {path, dangling}) {
    RunOutcome r = Sign(p);
    ASSERT_TRUE(r.status.ok()) << p << ": " << r.status.message();
    struct stat st;
    ASSERT_EQ(::lstat((p + "_sign").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;  // the link stays a link
  }
  // The signatures land in the link targets.
  EXPECT_EQ(client::testing::ReadText(dir_.File("store/a.sig")),
            SignatureOver(Sha256Of(ToBytes("x")), {}));
  EXPECT_EQ(client::testing::ReadText(dir_.File("store/b.sig")),
            SignatureOver(Sha256Of(ToBytes("y")), {}));
}

TEST_F(ClientSignTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string path = MakeFile("a.iso", ToBytes("x"));
  client::testing::WriteText(path + "_sign", "earlier");
  // A genuine signature file of 64 KiB: comment lines before the PEM block.
  std::string comments;
  while (comments.size() < 64 * 1024) comments += std::string(63, '#') + "\n";
  // The padding makes the genuine answer over 64 KiB while the limit below is 16 KiB, so the write
  // fails partway.
  service_.AnswerGenuine(comments);
  // A file size limit makes the write fail even for root; the signal it
  // raises is ignored meanwhile, so write() reports EFBIG.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 16 * 1024;
  // Ignoring SIGXFSZ keeps the process alive when the limit is hit; the limit and the handler are
  // restored right after the call.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RunOutcome r = Sign(path);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r.status.message(), kFailed);
  // The write error names the "_sign" path, not a temporary name.
  EXPECT_THAT(r.out, ::testing::EndsWith(std::string(kBothLines) + "write " +
                                         path + "_sign: file too large\n"));
  EXPECT_EQ(client::testing::ReadText(path + "_sign"), "earlier");
  // No other name remains, so the partly written temporary file was removed.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.iso", "a.iso_sign"}));
}

TEST_F(ClientSignTest, SignaturePathThatCannotBeOpenedIsRefused) {
  // Refused before anything is written, with the error opening gives.
  const std::string dir = MakeFile("d.iso", ToBytes("x"));
  // A directory at the signature path cannot be opened as a file.
  ASSERT_EQ(::mkdir((dir + "_sign").c_str(), 0755), 0);
  const std::string loop = MakeFile("l.iso", ToBytes("x"));
  // A link pointing at itself, so opening it loops until the system gives up.
  ASSERT_EQ(::symlink("l.iso_sign", (loop + "_sign").c_str()), 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir, "is a directory"},
      {loop, "too many levels of symbolic links"},
  };
  service_.AnswerGenuine();
  for (const auto& c : cases) {
    RunOutcome r = Sign(c.path);
    EXPECT_EQ(r.status.message(), kFailed) << c.reason;
    EXPECT_THAT(r.out,
                ::testing::EndsWith(std::string(kBothLines) + "open " + c.path +
                                    "_sign: " + c.reason + "\n"));
  }
  // The failed opens leave only the files the test made.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"d.iso", "d.iso_sign", "l.iso",
                                                 "l.iso_sign"}));
}

TEST_F(ClientSignTest, MissingFileFailsBeforeAnyRequest) {
  const std::string path = dir_.File("absent.iso");
  RunOutcome r = Sign(path);
  // A missing input fails when it is opened, and that error is the status itself rather than
  // kFailed; nothing is printed and the stub sees no request.
  EXPECT_EQ(r.status.message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(service_.count(), 0);
}

}  // namespace
}  // namespace tolvex::sign
