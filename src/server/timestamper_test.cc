/*
 * Tests time-stamping end to end. The TimestampTest fixture writes the PKI, TSA certificates and
 * keys into a temporary directory, and Load builds a full server configuration into a SignHandler,
 * which is then sent requests made as the client makes them. Peers are played by Responder
 * (httplib on loopback, answered by openssl ts or by a TsaIssuer that may stamp the wrong imprint
 * or chain to an untrusted root), by RawPeer (a raw socket that trickles its reply or sends one
 * too large), and by DownUrl (a port nobody listens on). Inspect takes the resulting signature
 * files apart. The tokens are checked with openssl ts -verify and with the package's own verifier,
 * while the audit log's last line and the metrics show what the handler decided. Other tests cover
 * RetryAfterSeconds, the TSA client's limits and TLS checks, and configuration refusals.
 */
#include "server/timestamper.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "isoverify/envelope.h"
#include "isoverify/oids.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/signer_info.h"
#include "server/http_server.h"
#include "server/keyring.h"
#include "server/sign_handler.h"
#include "server/softhsm_testing.h"
#include "server/testing.h"
#include "server/tsa_client.h"
#include "tsp/request.h"
#include "tsp/testing.h"

namespace tolvex::server {
namespace {

using testing::Digest;
using testing::MakeRequest;
using testing::TempDir;
using testing::WithTsaType;
using tsp::testing::Usage;

// A loopback time-stamp authority for the server to ask: answers POST /tsa
// with what answer makes of the query, and counts the queries.
class Responder {
 public:
  using Answer = std::function<Bytes(const Bytes& query)>;
  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    server_.Post("/tsa", [this](const httplib::Request& req,
                                httplib::Response& res) {
      // Counted before the content-type check, so every POST counts, including those answered with
      // 415.
      ++hits_;
      Bytes query(req.body.begin(), req.body.end());
      if (req.get_header_value("Content-Type") !=
          "application/timestamp-query") {
        res.status = 415;
        return;
      }
      res.set_content(ToString(answer_(query)), "application/timestamp-reply");
    });
    // Port 0 semantics: a free port is chosen. Serving runs on its own thread, and the destructor
    // stops the server before joining that thread, because otherwise the join would wait forever.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Responder() {
    server_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/tsa";
  }
  int hits() const { return hits_; }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// A loopback URL nobody listens on.
std::string DownUrl() {
  // Binding to port 0 lets the kernel pick a free port. Closing the socket without listen leaves
  // nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/tsa";
}

// Where a signature file put its tokens: the first signer info's and the
// chunk signer's signature values and token attributes.
struct Placement {
  Bytes first_signature, chunk_signature;
  std::vector<Bytes> first_tokens, chunk_tokens;
  bool has_chunk = false;
};

void CollectTokens(const isoverify::AttributeList& attrs,
                   std::vector<Bytes>* tokens) {
  // Keeps only the content octets of signatureTimeStampToken attributes, one entry per attribute,
  // in order.
  for (const isoverify::attribute& a : attrs) {
    if (Equal(a.Type, isoverify::oidSignatureTimeStampToken)) {
      tokens->emplace_back(a.Value.content.begin(), a.Value.content.end());
    }
  }
}

// Decodes the first PEM block, then the envelope, then the first signer info, whose
// EncryptedDigest is the signature a token would stamp. A chunk signer is nested as an
// unauthenticated attribute of the first signer and is parsed from its full encoding. Any parse
// failure records a failed expectation and returns what was gathered so far.
Placement Inspect(const std::string& pem) {
  Placement p;
  std::optional<Bytes> der = DecodeFirstPemBlock(pem);
  EXPECT_TRUE(der.has_value());
  if (!der) return p;
  ByteView rest;
  StatusOr<isoverify::signedEnvelope> env =
      isoverify::ParseSignedEnvelope(*der, &rest);
  EXPECT_TRUE(env.ok());
  if (!env.ok() || !env->content.SignerInfos) return p;
  StatusOr<isoverify::signerInfo> first = isoverify::ParseSignerInfo(
      env->content.SignerInfos->begin()->full, &rest);
  EXPECT_TRUE(first.ok());
  if (!first.ok()) return p;
  p.first_signature.assign(first->EncryptedDigest.begin(),
                           first->EncryptedDigest.end());
  CollectTokens(first->UnauthenticatedAttributes, &p.first_tokens);
  for (const isoverify::attribute& a : first->UnauthenticatedAttributes) {
    if (!Equal(a.Type, isoverify::oidChunkSigner)) continue;
    StatusOr<isoverify::signerInfo> chunk =
        isoverify::ParseSignerInfo(a.Value.full, &rest);
    EXPECT_TRUE(chunk.ok());
    if (!chunk.ok()) continue;
    p.has_chunk = true;
    p.chunk_signature.assign(chunk->EncryptedDigest.begin(),
                             chunk->EncryptedDigest.end());
    CollectTokens(chunk->UnauthenticatedAttributes, &p.chunk_tokens);
  }
  return p;
}

class TimestampTest : public ::testing::Test {
 protected:
  // pki_ can use dir_ in the initialiser list only because dir_ is declared before it. The three
  // TSA certificates have distinct serials, and only stranger_ chains to other_root_, which the
  // configuration never trusts.
  TimestampTest() : pki_(dir_.path()) {
    root_ = tsp::testing::Root("Server Test TSA Root", 5);
    other_root_ = tsp::testing::Root("Server Test Other TSA Root", 6);
    testkit::WriteText(dir_ / "tsa-root.pem", root_.pem);
    // A peer answered by openssl, our own authority, and one whose root
    // the server does not trust.
    peer_ = tsp::testing::Tsa(Usage::kCritical, 7201, root_);
    // peer_ is used only through the openssl ts configuration written here.
    tsp::testing::WriteOpensslTsa(openssl_dir_, peer_);
    own_ = tsp::testing::Tsa(Usage::kCritical, 7202, root_);
    testkit::WriteText(dir_ / "own-tsa.pem", own_.pem);
    // own-tsa.key holds the shared test TSA key, the key that own-tsa.pem was issued for.
    testing::WritePrivate(dir_ / "own-tsa.key",
                          tsp::testing::Must(testkit::PrivateKeyPem(
                              tsp::testing::TsaKey().get())));
    stranger_ = tsp::testing::Tsa(Usage::kCritical, 7203, other_root_);
  }

  void Load(const std::string& extra, bool clock_synchronised = true) {
    // A fixed clock answer, for cases that do not need the clock to change.
    Load(extra, [clock_synchronised] { return clock_synchronised; });
  }
  void Load(const std::string& extra, std::function<bool()> clock) {
    // The handler is dropped before the audit log because it holds the log's raw pointer.
    handler_.reset();
    audit_.reset();
    auto config = ParseServerConfig(testing::ConfigYaml(dir_.path(), extra),
                                    dir_ / "config.yaml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto ring = LoadKeyring(*config);
    ASSERT_TRUE(ring.ok()) << ring.status().message();
    auto stamper = Timestamper::Load(*config, std::move(clock));
    ASSERT_TRUE(stamper.ok()) << stamper.status().message();
    (*ring)->stamper = std::move(*stamper);
    auto audit = AuditLog::Open(config->audit_file, config->audit_max_bytes);
    ASSERT_TRUE(audit.ok());
    audit_ = std::move(*audit);
    handler_ = std::make_unique<SignHandler>("test-node", config->limits,
                                             audit_.get(), &metrics_);
    handler_->SetKeyring(*ring);
    // Kept for tests that need the limits and listeners.
    config_ = std::move(*config);
  }

  // The configuration of authority number with these URLs.
  std::string Authority(int number, const std::vector<std::string>& urls,
                        const std::string& more = "") const {
    std::string list;
    for (const std::string& u : urls) list += (list.empty() ? "" : ", ") + u;
    // retries 0 and backoff_ms 0 make each source get one try, and make RetryAfterSeconds give 1.
    // tsa-root.pem is the root written by the constructor.
    return "  " + std::to_string(number) + ":\n    urls: [" + list +
           "]\n    timeout_ms: 2000\n    retries: 0\n    backoff_ms: 0\n"
           "    roots: tsa-root.pem\n" +
           more;
  }
  static std::string OwnAuthority(const std::string& more = "") {
    // Uses the key and certificate files written by the constructor.
    return "authority:\n  key_file: own-tsa.key\n  cert: own-tsa.pem\n"
           "  policy: 1.2.3.4.2\n  accuracy_ms: 500\n" +
           more;
  }

  Responder::Answer OpensslAnswer() {
    return [this](const Bytes& query) {
      // openssl works with fixed file names in openssl_dir_, so concurrent queries from the
      // server's threads must not interleave.
      std::lock_guard<std::mutex> lock(openssl_mu_);
      testkit::WriteBytes(openssl_dir_ / "query.der", query);
      tsp::testing::CommandResult r = tsp::testing::Openssl(
          openssl_dir_,
          "ts -reply -config tsa.cnf -queryfile query.der -out reply.der");
      EXPECT_EQ(r.exit_status, 0) << r.output;
      return tsp::testing::Must(ReadWholeFile(openssl_dir_ / "reply.der"));
    };
  }
  // An authority of ours signing with cert; imprint_of replaces the
  // query's imprint when set.
  static Responder::Answer IssuerAnswer(const testkit::Issued& cert,
                                        bool wrong_imprint) {
    // The issuer is built once and shared with the returned function, so copies of the answer all
    // use it. Its clock is always synchronised. With wrong_imprint the query is replaced by a
    // request over another imprint, so the token neither covers the server's imprint nor carries
    // its nonce.
    auto issuer = std::shared_ptr<tsp::TsaIssuer>(tsp::testing::Must([&] {
      tsp::IssuerConfig c;
      c.key = tsp::testing::TsaKey();
      c.cert = cert.der;
      c.policy_oid = tsp::testing::kPolicy;
      c.clock_synchronised = [] { return true; };
      return tsp::TsaIssuer::Create(std::move(c));
    }()));
    return [issuer, wrong_imprint](const Bytes& query) {
      Bytes q = query;
      if (wrong_imprint) {
        q = tsp::testing::Must(
                tsp::MakeRequest(tsp::StampImprint(ToBytes("other"))))
                .der;
      }
      return tsp::testing::Must(issuer->Respond(q));
    };
  }

  Reply Send(const testing::TestRequest& r) {
    Incoming in;
    in.appid = r.appid;
    in.timestamp = r.timestamp;
    in.signature = r.signature;
    in.body = r.body;
    in.peer = "127.0.0.1";
    in.arrived = std::chrono::steady_clock::now();
    // Handled directly, without HTTP, with the current time as the server's now.
    return handler_->Handle(in, std::time(nullptr));
  }
  // The signature file of a signed answer.
  static std::string FileOf(const Reply& r) {
    nlohmann::json j = nlohmann::json::parse(r.body);
    // The signature file is the base64 text in data.sign_data.
    return ToString(tsp::testing::Must(
        Base64Decode(j["data"]["sign_data"].get<std::string>())));
  }
  nlohmann::json LastAudit() {
    std::string text = testkit::ReadText(dir_ / "audit.jsonl");
    // Drops the final newline so that rfind finds the newline before the last line. With a single
    // line rfind gives npos, and npos + 1 wraps to 0, the whole text.
    text.pop_back();
    return nlohmann::json::parse(text.substr(text.rfind('\n') + 1));
  }
  // Whether openssl accepts token as a time-stamp over signature.
  bool OpensslVerifies(const Bytes& token, const Bytes& signature) {
    testkit::WriteBytes(dir_ / "token.der", token);
    tsp::testing::CommandResult r = tsp::testing::Openssl(
        dir_,
        "ts -verify -token_in -in token.der -CAfile tsa-root.pem "
        "-digest " +
            HexLower(tsp::StampImprint(signature)));
    return r.exit_status == 0 &&
           r.output.find("Verification: OK") != std::string::npos;
  }
  // What tolvex-iso-sign's verification says of file for these digests.
  Status ToolVerifies(const std::string& file, const Bytes& digest,
                      const Bytes& chunk) {
    std::optional<Bytes> der = DecodeFirstPemBlock(file);
    if (!der) return Error("no PEM");
    ByteView rest;
    StatusOr<isoverify::signedEnvelope> env =
        isoverify::ParseSignedEnvelope(*der, &rest);
    if (!env.ok()) return env.status();
    // Only the RSA root is trusted, so this suits files signed with kRsaCert.
    StatusOr<cert::CertPtr> root = cert::parseCertificate(pki_.rsa_root.der);
    if (!root.ok()) return root.status();
    return isoverify::pkcs7SignatureVerifyWithSignData(env->content, digest,
                                                       chunk, {*root});
  }

  // Declaration order matters: dir_ must be constructed before pki_, which writes into it.
  TempDir dir_;
  TempDir openssl_dir_;
  testing::TestPki pki_;
  testkit::Issued root_, other_root_, peer_, own_, stranger_;
  std::mutex openssl_mu_;
  Metrics metrics_;
  ServerConfig config_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<SignHandler> handler_;
};

// Each tsa_type a request may carry, against authority 0 configured and 1
// not: the answer, the audit line, and where a token went.
TEST_F(TimestampTest, EachTsaTypeAndWhereTheTokenGoes) {
  Responder peer(OpensslAnswer());
  Load("timestamps:\n" + Authority(0, {peer.url()}));
  struct Case {
    const char* reason;
    int64_t tsa_type;
    bool chunk;
    int status;
    const char* tsa;  // the audit line's tsa member
  } cases[] = {
      {"no time-stamp asked for", -1, false, 200, "none"},
      {"whole file, authority 0: token in the first signer info", 0, false, 200,
       "stamped"},
      {"chunk digest, authority 0: token in the chunk signer", 0, true, 200,
       "stamped"},
      {"authority 1 is not configured: signed without", 1, false, 200,
       "not_configured"},
      {"no such authority", 7, false, 400, nullptr},
  };
  // Each request and each chunk gets its own fill, so no two digests in the loop are the same.
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Bytes digest = Digest(fill++);
    const Bytes chunk = c.chunk ? Digest(fill++) : Bytes();
    Reply r = Send(
        WithTsaType(MakeRequest(testing::kRsaCert, digest, chunk), c.tsa_type));
    // Also checks the audit line for a refused tsa_type: the type is recorded, but no tsa member
    // is.
    ASSERT_EQ(r.status, c.status) << r.body;
    nlohmann::json audit = LastAudit();
    EXPECT_EQ(audit["tsa_type"], c.tsa_type);
    if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["message"], msg::kInvalidTsaType);
      EXPECT_FALSE(audit.contains("tsa"));
      continue;
    }
    EXPECT_EQ(audit["tsa"], c.tsa);
    const std::string file = FileOf(r);
    EXPECT_TRUE(ToolVerifies(file, digest, chunk).ok());
    Placement p = Inspect(file);
    EXPECT_EQ(p.has_chunk, c.chunk);
    const bool stamped = std::string(c.tsa) == "stamped";
    if (!stamped) {
      EXPECT_TRUE(p.first_tokens.empty() && p.chunk_tokens.empty());
      EXPECT_FALSE(audit.contains("tsa_source"));
      continue;
    }
    EXPECT_EQ(audit["tsa_source"], peer.url());
    EXPECT_EQ(audit["tsa_time"].get<std::string>().size(), 27u);
    EXPECT_FALSE(audit["tsa_serial"].get<std::string>().empty());
    const std::vector<Bytes>& tokens =
        c.chunk ? p.chunk_tokens : p.first_tokens;
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(c.chunk ? p.first_tokens.empty() : p.chunk_tokens.empty());
    const Bytes& stamped_signature =
        c.chunk ? p.chunk_signature : p.first_signature;
    EXPECT_TRUE(OpensslVerifies(tokens[0], stamped_signature));
    // The token must fail against the other signer's signature, or against any other value, which
    // shows it is bound to the signature it stamped.
    EXPECT_FALSE(
        OpensslVerifies(tokens[0], c.chunk ? p.first_signature : Digest(0)));
  }
}

// The sources of an authority in their order: down ones and bad tokens are
// passed over; with none left the request fails or, when configured, is
// signed without a token.
TEST_F(TimestampTest, SourcesAreTriedInOrderAndBadTokensRefused) {
  Responder good(OpensslAnswer());
  Responder wrong_imprint(IssuerAnswer(peer_, true));
  Responder untrusted(IssuerAnswer(stranger_, false));
  // All three responders and the down URL stay the same across the cases, so their hit counts add
  // up over the loop.
  const std::string down = DownUrl();
  struct Case {
    const char* reason;
    std::vector<std::string> urls;
    std::string more;
    int status;
    const char* tsa;
    std::string source;
  } cases[] = {
      {"the first down, the second up",
       {down, good.url()},
       "",
       200,
       "stamped",
       good.url()},
      {"a wrong imprint and an untrusted root refused, the next taken",
       {wrong_imprint.url(), untrusted.url(), good.url()},
       "",
       200,
       "stamped",
       good.url()},
      {"every source down or bad: nothing is signed",
       {down, wrong_imprint.url()},
       "",
       503,
       "unavailable",
       ""},
      {"every source down, sign_without: signed without a token",
       {down, untrusted.url()},
       "    when_unavailable: sign_without\n",
       200,
       "unavailable_signed_without",
       ""},
  };
  uint8_t fill = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Load("timestamps:\n" + Authority(0, c.urls, c.more));
    // Taken before the request, so each case checks that good was asked exactly once.
    const int good_hits = good.hits();
    Reply r =
        Send(WithTsaType(MakeRequest(testing::kRsaCert, Digest(fill++)), 0));
    ASSERT_EQ(r.status, c.status) << r.body;
    nlohmann::json audit = LastAudit();
    EXPECT_EQ(audit["tsa"], c.tsa);
    if (r.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["message"], msg::kTsaUnavailable);
      EXPECT_EQ(audit["outcome"], "tsa_unavailable");
      continue;
    }
    Placement p = Inspect(FileOf(r));
    EXPECT_EQ(p.first_tokens.size(), c.source.empty() ? 0u : 1u);
    if (!c.source.empty()) {
      EXPECT_EQ(audit["tsa_source"], c.source);
      EXPECT_EQ(good.hits(), good_hits + 1);
    }
  }
  // wrong_imprint is listed in cases 2 and 3, and untrusted in cases 2 and 4. Each is asked once
  // per case with retries 0, so each counts 2 hits.
  EXPECT_EQ(wrong_imprint.hits(), 2);
  EXPECT_EQ(untrusted.hits(), 2);
}

// A source is tried 1 + retries times before the next is asked; our own
// authority, which answers at once, once.
TEST_F(TimestampTest, RetriesASourceBeforeTheNext) {
  Responder wrong_imprint(IssuerAnswer(peer_, true));
  Responder good(OpensslAnswer());
  // With the clock unsynchronised and nothing allowed, our own authority refuses on its single
  // try. wrong_imprint before it is tried 1 + 2 = 3 times, with waits of 1 and then 2 ms, and good
  // succeeds on its first try.
  Load(OwnAuthority() + "timestamps:\n  0:\n    urls: [" + wrong_imprint.url() +
           ", own, " + good.url() +
           "]\n    retries: 2\n    backoff_ms: 1\n    roots: tsa-root.pem\n",
       /*clock_synchronised=*/false);
  Reply r = Send(WithTsaType(MakeRequest(testing::kRsaCert, Digest(90)), 0));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(wrong_imprint.hits(), 3);
  EXPECT_EQ(good.hits(), 1);
  EXPECT_EQ(LastAudit()["tsa_source"], good.url());
}

// Our own authority, named by own: it stamps directly, and refuses while
// the clock is unsynchronised unless allowed.
TEST_F(TimestampTest, OwnAuthorityAndAnUnsynchronisedClock) {
  struct Case {
    const char* reason;
    bool synchronised;
    std::string own_more, authority_more;
    int status;
    const char* tsa;
  } cases[] = {
      {"synchronised: stamped", true, "", "", 200, "stamped"},
      {"unsynchronised: nothing is signed", false, "", "", 503, "unavailable"},
      {"unsynchronised, sign_without: signed without", false, "",
       "    when_unavailable: sign_without\n", 200,
       "unavailable_signed_without"},
      {"unsynchronised but allowed: stamped", false,
       "  allow_unsynchronised_clock: true\n", "", 200, "stamped"},
  };
  uint8_t fill = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The fixture's Authority helper is reused with "own" as a URL. Its roots, tsa-root.pem, also
    // issued own-tsa.pem, so our own tokens pass the check.
    Load(OwnAuthority(c.own_more) + "timestamps:\n" +
             Authority(1, {"own"}, c.authority_more),
         c.synchronised);
    const Bytes chunk = Digest(fill++);
    Reply r = Send(
        WithTsaType(MakeRequest(testing::kRsaCert, Digest(fill++), chunk), 1));
    ASSERT_EQ(r.status, c.status) << r.body;
    nlohmann::json audit = LastAudit();
    EXPECT_EQ(audit["tsa"], c.tsa);
    if (r.status != 200) {
      // backoff_ms 0 would give 0 seconds, but RetryAfterSeconds raises it to at least 1.
      EXPECT_EQ(r.retry_after, 1);  // backoff_ms 0, and at least a second
      continue;
    }
    Placement p = Inspect(FileOf(r));
    if (std::string(c.tsa) == "stamped") {
      EXPECT_EQ(audit["tsa_source"], "own");
      ASSERT_EQ(p.chunk_tokens.size(), 1u);
      EXPECT_TRUE(OpensslVerifies(p.chunk_tokens[0], p.chunk_signature));
    } else {
      EXPECT_TRUE(p.chunk_tokens.empty());
    }
  }
}

// With an unsynchronised clock our own authority, allowed to, stamps and
// counts each token in the metric, and a peer is asked all the same; the
// log says so once each time the clock's state changes, not per token.
TEST_F(TimestampTest, AnUnsynchronisedClockIsLoggedOncePerChangeAndCounted) {
  Responder peer(OpensslAnswer());
  // Shared with the clock function so the test can flip the state between requests.
  auto synchronised = std::make_shared<std::atomic<bool>>(false);
  Load(OwnAuthority("  allow_unsynchronised_clock: true\n") + "timestamps:\n" +
           Authority(0, {"own"}) + Authority(1, {peer.url()}),
       [synchronised] { return synchronised->load(); });
  testkit::FdCapture log(STDERR_FILENO);
  uint8_t fill = 100;
  auto send = [&](int tsa_type) {
    Reply r = Send(
        WithTsaType(MakeRequest(testing::kRsaCert, Digest(fill++)), tsa_type));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(LastAudit()["tsa"], "stamped");
  };
  // Trace: the first send(0) moves the state from nothing to not synchronised and logs an error.
  // The second send(0) and the send(1) log nothing. After the flip, send(0) logs "again". After
  // the second flip, send(1) logs the error a second time. Only the two first own stamps are made
  // while unsynchronised, so the metric counts 2.
  send(0);
  send(0);
  send(1);
  synchronised->store(true);
  send(0);
  synchronised->store(false);
  send(1);
  const std::string text = log.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Searches from at + 1, so every occurrence is counted, even overlapping ones.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("error: time-stamps: the system clock is not synchronised; "
                  "our own authority stamps all the same"),
            2u)
      << text;
  EXPECT_EQ(count("peer authorities are asked as before"), 2u) << text;
  EXPECT_EQ(count("info: time-stamps: the system clock is synchronised again"),
            1u)
      << text;
  EXPECT_NE(metrics_.Render().find(
                "\ntolvex_sign_tsa_unsynchronised_stamps_total 2\n"),
            std::string::npos)
      << metrics_.Render();
}

TEST(RetryAfterTest, TheBackoffInWholeSecondsAtLeastOne) {
  // The pairs are backoff_ms and expected seconds. They cover the floor of 1, an exact second, one
  // millisecond past it rounding up, and a large value.
  const std::pair<int, int> cases[] = {
      {0, 1}, {200, 1}, {1000, 1}, {1001, 2}, {60000, 60}};
  for (const auto& [backoff_ms, seconds] : cases) {
    TimestampAuthorityConfig a;
    a.backoff_ms = backoff_ms;
    EXPECT_EQ(RetryAfterSeconds(a), seconds) << backoff_ms;
  }
}

// Other tools ask our own authority over HTTP; openssl checks its answer.
// While the clock is unsynchronised the answer is a rejection.
TEST_F(TimestampTest, OwnAuthorityServedOverHttp) {
  for (bool synchronised : {true, false}) {
    SCOPED_TRACE(synchronised ? "synchronised" : "unsynchronised");
    // No timestamps section here: the HTTP path serves our own authority directly, without a
    // numbered authority.
    Load(OwnAuthority("  http_path: /tsa\n"), synchronised);
    HttpServer::Options options{config_.limits, "", "", "", "/tsa"};
    HttpServer server(options, handler_.get(), &metrics_, [] { return ""; });
    ASSERT_TRUE(server.Listen(config_.listeners).ok());
    server.Start();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.ports().at(0)) + "/tsa";

    testkit::WriteText(dir_ / "data.txt", "stamped by another tool");
    tsp::testing::CommandResult q = tsp::testing::Openssl(
        dir_, "ts -query -data data.txt -sha256 -cert -out query.der");
    ASSERT_EQ(q.exit_status, 0) << q.output;
    StatusOr<Bytes> reply = PostTimeStampQuery(
        url, tsp::testing::Must(ReadWholeFile(dir_ / "query.der")),
        std::chrono::seconds(5));
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    testkit::WriteBytes(dir_ / "reply.der", *reply);
    tsp::testing::CommandResult v = tsp::testing::Openssl(
        dir_,
        "ts -verify -queryfile query.der -in reply.der -CAfile tsa-root.pem");
    if (synchronised) {
      EXPECT_EQ(v.exit_status, 0) << v.output;
      EXPECT_NE(v.output.find("Verification: OK"), std::string::npos);
    } else {
      // The answer is a well-formed rejection with timeNotAvailable, so verification fails while
      // the reply still parses.
      EXPECT_NE(v.exit_status, 0);
      tsp::testing::CommandResult t =
          tsp::testing::Openssl(dir_, "ts -reply -in reply.der -text");
      EXPECT_NE(t.output.find("Status: Rejected."), std::string::npos)
          << t.output;
      EXPECT_NE(
          t.output.find("Failure info: the TSA's time source is not available"),
          std::string::npos);
    }
    // Each loop iteration starts a new server on a fresh port, and this one is drained before the
    // next is made.
    server.Drain();
  }
}

// Our own authority with its RSA key on a PKCS #11 token (SoftHSM2): the
// tokens are signed through the server's key interface, and openssl
// verifies both those in signatures and the answers to its own queries.
TEST_F(TimestampTest, OwnAuthorityWithAKeyOnAPkcs11Token) {
  if (!testing::HaveSoftHsm()) {
    GTEST_SKIP() << "SoftHSM2 is not installed (Debian package softhsm2; "
                    "scripts/install-deps.sh server)";
  }
  // The certificate is issued for pooled RSA key 4, and the same key is exported below and
  // imported into the token with id 07 under label tsa. The issuer refuses a certificate that does
  // not belong to its key.
  const testkit::Issued tsa = tsp::testing::Must(testkit::IssueCert(
      tsp::testing::TsaCertOptions(Usage::kCritical, 7206),
      testkit::PooledKey(testkit::KeyType::kRsa2048, 4), &root_));
  testkit::WriteText(dir_ / "hsm-tsa.pem", tsa.pem);
  testing::WritePrivate(
      dir_ / "hsm-tsa.key",
      tsp::testing::Must(testkit::PrivateKeyPem(
          testkit::PooledKey(testkit::KeyType::kRsa2048, 4).get())));
  testing::WritePrivate(dir_ / "tsa.pin", testing::kUserPin);
  // Sets SOFTHSM2_CONF for the module loaded by Load, and restores it when the test ends.
  testing::SoftHsmToken token(dir_.path());
  token.Import(dir_ / "hsm-tsa.key", "tsa", "07");
  const std::string authority =
      "authority:\n  pkcs11:\n    module: " +
      std::string(testing::kSoftHsmModule) +
      "\n    token: " + testing::kTokenLabel +
      "\n    key_label: tsa\n    pin_file: tsa.pin\n"
      "  cert: hsm-tsa.pem\n  policy: 1.2.3.4.2\n  http_path: /tsa\n"
      "timestamps:\n" +
      Authority(0, {"own"});
  Load(authority);
  std::shared_ptr<const Keyring> ring = handler_->keyring();
  // Shows the key came from the token: Load appends the PKCS #11 key's Describe to the authority's
  // line.
  EXPECT_NE(ring->stamper->Describe().find(
                "key RSA key label \"tsa\" on PKCS #11 token"),
            std::string::npos)
      << ring->stamper->Describe();

  Reply r = Send(WithTsaType(MakeRequest(testing::kRsaCert, Digest(70)), 0));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastAudit()["tsa_source"], "own");
  Placement p = Inspect(FileOf(r));
  ASSERT_EQ(p.first_tokens.size(), 1u);
  EXPECT_TRUE(OpensslVerifies(p.first_tokens[0], p.first_signature));

  HttpServer::Options options{config_.limits, "", "", "", "/tsa"};
  HttpServer server(options, handler_.get(), &metrics_, [] { return ""; });
  ASSERT_TRUE(server.Listen(config_.listeners).ok());
  server.Start();
  testkit::WriteText(dir_ / "data.txt", "stamped by a key on a token");
  ASSERT_EQ(tsp::testing::Openssl(
                dir_, "ts -query -data data.txt -sha256 -cert -out query.der")
                .exit_status,
            0);
  StatusOr<Bytes> reply = PostTimeStampQuery(
      "http://127.0.0.1:" + std::to_string(server.ports().at(0)) + "/tsa",
      tsp::testing::Must(ReadWholeFile(dir_ / "query.der")),
      std::chrono::seconds(5));
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  testkit::WriteBytes(dir_ / "reply.der", *reply);
  tsp::testing::CommandResult v = tsp::testing::Openssl(
      dir_,
      "ts -verify -queryfile query.der -in reply.der -CAfile tsa-root.pem");
  EXPECT_EQ(v.exit_status, 0) << v.output;
  EXPECT_NE(v.output.find("Verification: OK"), std::string::npos) << v.output;
  server.Drain();
}

// A whole-file signature whose digest no longer matches, with a token: the
// verification tries the unknown unsigned attribute (the token, a
// SignedData of its own) as a nested signature, and that attempt's failure
// is what it reports: the token's content (a TSTInfo) is no sign
// description. Without a token the digest comparison's failure is reported.
// Both are refusals; only the text differs.
TEST_F(TimestampTest, ATamperedStampedFileFailsAsAnyTamperedFile) {
  Load(OwnAuthority() + "timestamps:\n" + Authority(0, {"own"}));
  Reply stamped =
      Send(WithTsaType(MakeRequest(testing::kRsaCert, Digest(80)), 0));
  Reply plain = Send(MakeRequest(testing::kRsaCert, Digest(80)));
  ASSERT_EQ(stamped.status, 200) << stamped.body;
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Both files were signed over Digest(80) and are checked against Digest(81).
  Status with_token = ToolVerifies(FileOf(stamped), Digest(81), {});
  Status without = ToolVerifies(FileOf(plain), Digest(81), {});
  ASSERT_FALSE(with_token.ok());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(with_token.message(),
            "[ERR] pkcs#7: failed to parse the sign description");
  EXPECT_EQ(without.message(), "[ERR] pkcs#7: failed to compare code digest");
}

// A peer that accepts and then sends its answer one byte at a time, each
// within httplib's per-read limit, or an answer larger than the bound.
class RawPeer {
 public:
  // Binds a kernel-chosen loopback port and listens. Serve handles a single connection: one recv,
  // on the assumption that the query fits into 4096 bytes, and then the answer.
  explicit RawPeer(std::string answer, int gap_ms)
      : answer_(std::move(answer)), gap_ms_(gap_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    // shutdown wakes an accept that is still blocked. The socket is closed only after the join, so
    // the thread never uses a closed descriptor.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/tsa";
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    // With a gap the answer goes out one byte at a time, otherwise in a single send.
    size_t step = gap_ms_ > 0 ? 1 : answer_.size();
    for (size_t i = 0; i < answer_.size() && !stop_; i += step) {
      // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE. The loop simply
      // ends.
      if (::send(c, answer_.data() + i, std::min(step, answer_.size() - i),
                 MSG_NOSIGNAL) <= 0) {
        break;
      }
      if (gap_ms_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
      }
    }
    ::close(c);
  }

  std::string answer_;
  int gap_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TsaClientTest, ATrickleOrAnOversizedReplyEndsTheTry) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
      "Content-Length: ";
  struct Case {
    const char* reason;
    std::string answer;
    int gap_ms;
    std::string message;
  } cases[] = {
      {"a byte every 50 ms, each read within the limit",
       head + "10\r\n\r\n0123456789", 50, ": no answer within 300 ms"},
      {"a reply beyond 64 KiB",
       head + "70000\r\n\r\n" + std::string(70000, 'x'), 0,
       ": the reply is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    RawPeer peer(c.answer, c.gap_ms);
    StatusOr<Bytes> reply = PostTimeStampQuery(peer.url(), ToBytes("query"),
                                               std::chrono::milliseconds(300));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), peer.url() + c.message);
  }
}

// https is spoken (httplib with OpenSSL), and a peer's certificate is
// checked against the system's trusted ones: a test certificate is not.
TEST(TsaClientTest, HttpsPeersAreCheckedAgainstTheSystemsRoots) {
  TempDir dir;
  auto cert = testkit::MakeRoot(testkit::KeyType::kRsa2048, "127.0.0.1");
  ASSERT_TRUE(cert.ok());
  testkit::WriteText(dir / "tls.pem", cert->pem);
  testing::WritePrivate(
      dir / "tls.key",
      tsp::testing::Must(testkit::PrivateKeyPem(cert->key.get())));
  httplib::SSLServer server((dir / "tls.pem").c_str(),
                            (dir / "tls.key").c_str());
  ASSERT_TRUE(server.is_valid());
  int hits = 0;
  server.Post("/tsa",
              [&hits](const httplib::Request&, httplib::Response&) { ++hits; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&server] { server.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tsa";
  StatusOr<Bytes> reply =
      PostTimeStampQuery(url, ToBytes("query"), std::chrono::seconds(5));
  server.stop();
  thread.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(),
            url + ": its TLS certificate does not verify");
  // No hit shows the request never reached the handler, because the TLS handshake was refused
  // first.
  EXPECT_EQ(hits, 0);
}

// Configurations that are refused, each with where and why.
TEST(TimestampConfigTest, RefusesWhatCannotWork) {
  TempDir dir;
  testing::TestPki pki(dir.path());
  struct Case {
    const char* reason;
    std::string yaml;
    std::string message;
  } cases[] = {
      {"authorities are numbered 0 and 1",
       "timestamps:\n  2:\n    urls: [http://a/]\n    roots: r.pem\n",
       "timestamps.2: authorities are numbered 0 and 1"},
      {"a URL of another scheme",
       "timestamps:\n  0:\n    urls: [ftp://a/]\n    roots: r.pem\n",
       "timestamps.0.urls[0]: must be an http:// or https:// URL, or own"},
      {"no URL at all", "timestamps:\n  0:\n    urls: []\n    roots: r.pem\n",
       "timestamps.0.urls: must list at least one URL"},
      {"roots missing", "timestamps:\n  0:\n    urls: [http://a/]\n",
       "timestamps.0.roots: is missing"},
      {"an unknown fallback",
       "timestamps:\n  0:\n    urls: [http://a/]\n    roots: r.pem\n"
       "    when_unavailable: maybe\n",
       "timestamps.0.when_unavailable: must be fail or sign_without"},
      {"a time limit below 100 ms",
       "timestamps:\n  0:\n    urls: [http://a/]\n    roots: r.pem\n"
       "    timeout_ms: 5\n",
       "timestamps.0.timeout_ms: must be a whole number from 100 to 600000"},
      {"own without an authority",
       "timestamps:\n  0:\n    urls: [own]\n    roots: r.pem\n",
       "timestamps.0: names own, but no authority: section configures it"},
      {"a key in a file and on a token",
       "authority:\n  key_file: k\n  pkcs11: {}\n  cert: c.pem\n"
       "  policy: 1.2.3\n",
       "authority: give key_file or pkcs11, not both"},
      {"a PKCS #11 authority key without its token",
       "authority:\n  pkcs11:\n    module: m.so\n    key_label: tsa\n"
       "    pin_file: p\n  cert: c.pem\n  policy: 1.2.3\n",
       "authority.pkcs11: token is missing"},
      {"a policy that is no OID",
       "authority:\n  key_file: k\n  cert: c.pem\n  policy: one.two\n",
       "authority.policy: must be an object identifier in dotted form"},
      {"the signing path taken",
       "authority:\n  key_file: k\n  cert: c.pem\n  policy: 1.2.3\n"
       "  http_path: /api/v1/pkcs7/sign\n",
       "authority.http_path: must be a path of its own"},
      {"a misspelt key",
       "authority:\n  key_file: k\n  cert: c.pem\n  policy: 1.2.3\n"
       "  accuracy: 5\n",
       "authority.accuracy: unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StatusOr<ServerConfig> config = ParseServerConfig(
        testing::ConfigYaml(dir.path(), c.yaml), dir / "config.yaml");
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.status().message().find(c.message), std::string::npos)
        << config.status().message();
    // Every refusal names the configuration file first, and then the key path inside it.
    EXPECT_TRUE(config.status().message().starts_with(dir / "config.yaml:"))
        << config.status().message();
  }
}

// check-config loads the authority: its certificate must be for
// time-stamping, critically, and belong to its key.
TEST_F(TimestampTest, LoadingChecksTheOwnAuthoritysCertificate) {
  // One certificate has a usage that is not critical. The other is a valid TSA certificate for a
  // P-256 key other than own-tsa.key.
  const testkit::Issued not_critical =
      tsp::testing::Tsa(Usage::kNotCritical, 7204, root_);
  const testkit::Issued other_key = tsp::testing::Must(testkit::IssueCert(
      tsp::testing::TsaCertOptions(Usage::kCritical, 7205),
      testkit::PooledKey(testkit::KeyType::kP256, 8), &root_));
  struct Case {
    const char* reason;
    const testkit::Issued* cert;
  } cases[] = {{"usage not critical", &not_critical},
               {"another key's certificate", &other_key}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testkit::WriteText(dir_ / "own-tsa.pem", c.cert->pem);
    auto config = ParseServerConfig(
        testing::ConfigYaml(dir_.path(), OwnAuthority()), dir_ / "config.yaml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto ring = LoadKeyring(*config);
    // The configuration parses, but loading the keyring refuses it, naming the configuration file
    // and the authority.
    ASSERT_FALSE(ring.ok());
    EXPECT_NE(ring.status().message().find("config.yaml:"), std::string::npos)
        << ring.status().message();
    EXPECT_NE(ring.status().message().find("authority"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvex::server
