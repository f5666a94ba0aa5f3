/*
 * Tests the untrusted-signer message end to end. Each case fills a fresh trust directory, loads a
 * store from it, and verifies a signature by a leaf outside that store. The refusal text is then
 * compared with kHead plus a tail in which each DIR stands for the directory. That directory ends
 * in a slash, so a hint reads as DIR followed directly by the file name. A second test builds the
 * summary by hand, with no directory at all.
 */
#include "isoverify/trust_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/pem.h"
#include "cert/trust_store.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/testing.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/testing.h"

namespace tolvex::isoverify {
namespace {

using testing::ParseEnvelopes;
using testing::TestPki;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

// Shared prefix of every expected refusal; the names come from TestPki's untrusted leaf and root.
constexpr char kHead[] =
    "[ERR] pkcs#7: the sign certificate is not trusted: subject "
    "\"CN=Untrusted Leaf\", issuer \"CN=Untrusted Root\"; ";

// The untrusted leaf's signature of "the image\n", verified against the
// store loaded from dir.
Status VerifyWithStoreOf(const std::string& dir) {
  // A missing directory still yields a store, whose summary reports it as absent.
  const cert::TrustStore store = cert::ReadTrustStore(dir);
  const auto& pki = TestPki();
  Bytes digest = *sha256::Sha256(AsBytes("the image\n"));
  // The leaf and its own root travel in the file, so the chain ends at a root that no case puts in
  // the store.
  StatusOr<std::string> file = signkit::BuildSignFile(
      pki.untrusted_leaf.key.get(),
      {pki.untrusted_leaf.der, pki.untrusted_root.der}, digest, {});
  // Setup failures come back as "test: " messages, which then fail the message comparison instead
  // of crashing.
  if (!file.ok()) return Error("test: " + file.status().message());
  std::optional<Bytes> body = DecodeFirstPemBlock(*file);
  if (!body) return Error("test: no PEM block");
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(*body);
  if (!envs.ok()) return Error("test: unreadable envelope");
  // Only the first envelope is verified, against the same digest that was signed, so the untrusted
  // signer is the refusal left.
  return Pkcs7SignVerifyWithP7((*envs)[0].content, digest, {}, store);
}

TEST(TrustMessageTest, SaysWhatTheStoreHoldsAndWhatItSkipped) {
  const auto& pki = TestPki();
  const std::string der = ToString(pki.rsa_root.der);
  const struct {
    const char* reason;
    std::function<void(const std::string& dir)> fill;
    std::string tail;  // after kHead; DIR stands for the directory
  } cases[] = {
      {"empty directory", [](const std::string&) {},
       "no trusted certificate is loaded: DIR holds no *.crt file with a PEM "
       "certificate"},
      {"missing directory",
       [](const std::string& dir) { std::filesystem::remove(dir); },
       "no trusted certificate is loaded: DIR does not exist"},
      {"a root named .pem",
       [&](const std::string& dir) {
         // Right content but a .pem name: the store skips it as not *.crt.
         WriteText(dir + "/root.pem", pki.rsa_root.pem);
       },
       "no trusted certificate is loaded: DIR holds no *.crt file with a PEM "
       "certificate; root.pem is skipped: only *.crt files holding PEM are "
       "read (install it with tolvex-iso-trust add DIRroot.pem)"},
      {"a DER root",
       [&](const std::string& dir) { WriteText(dir + "/root.crt", der); },
       "no trusted certificate is loaded: DIR holds no *.crt file with a PEM "
       "certificate; root.crt is skipped: it holds DER without PEM armour "
       "(convert it with tolvex-iso-trust add DIRroot.crt)"},
      {"a foreign root and an upper-case name",
       [&](const std::string& dir) {
         // An SM2 root loads but did not issue the leaf, which gives the singular count.
         WriteText(dir + "/other.crt", pki.sm2_root.pem);
         // Skipped as not *.crt, so the extension match is case-sensitive.
         WriteText(dir + "/x.CRT", pki.rsa_root.pem);
       },
       "it does not chain to the 1 trusted certificate loaded from DIR; "
       "x.CRT is skipped: only *.crt files holding PEM are read (install it "
       "with tolvex-iso-trust add DIRx.CRT)"},
      {"two foreign roots",
       [&](const std::string& dir) {
         WriteText(dir + "/a.crt", pki.sm2_root.pem);
         WriteText(dir + "/b.crt", pki.rsa_root.pem);
         // The expected message names no skipped file for this one.
         WriteText(dir + "/notes.txt", "not a root\n");
       },
       "it does not chain to any of the 2 trusted certificates loaded from "
       "DIR"},
      {"a file name with a line break",
       [&](const std::string& dir) {
         // The newline must come out escaped as \0A in both the name and the hint, which keeps the
         // message on one line.
         WriteText(dir + "/evil\nname.pem", pki.rsa_root.pem);
       },
       "no trusted certificate is loaded: DIR holds no *.crt file with a PEM "
       "certificate; evil\\0Aname.pem is skipped: only *.crt files holding "
       "PEM are read (install it with tolvex-iso-trust add "
       "DIRevil\\0Aname.pem)"},
  };
  for (const auto& c : cases) {
    // A fresh temporary directory per case, so no case sees another's files.
    TempDir temp;
    // With its trailing slash, as the tool's own directory is named.
    const std::string dir = temp / "certs/";
    // Created for every case; the "missing directory" case then removes it.
    std::filesystem::create_directory(dir);
    c.fill(dir);
    std::string tail = c.tail;
    // Every DIR is replaced, since a tail may name the directory twice.
    for (size_t at; (at = tail.find("DIR")) != std::string::npos;) {
      tail.replace(at, 3, dir);
    }
    Status s = VerifyWithStoreOf(dir);
    EXPECT_EQ(s.message(), kHead + tail) << c.reason;
    // Each message must stay a single line, whatever file names the directory held.
    EXPECT_EQ(s.message().find('\n'), std::string::npos) << c.reason;
  }
}

// Roots given without a directory, as the verification tests give them.
TEST(TrustMessageTest, WithoutADirectory) {
  // Listed with a count but no dir, so Loaded takes the count branch without a " loaded from"
  // part.
  cert::TrustStoreSummary store;
  store.listed = true;
  store.loaded = 3;
  std::string m = UntrustedSignerMessage(
      *cert::parseCertificate(TestPki().rsa_leaf.der).value(), store);
  EXPECT_EQ(m,
            "[ERR] pkcs#7: the sign certificate is not trusted: subject "
            "\"CN=RSA Leaf\", issuer \"CN=RSA Intermediate\"; it does not "
            "chain to any of the 3 trusted certificates");
}

}  // namespace
}  // namespace tolvex::isoverify
