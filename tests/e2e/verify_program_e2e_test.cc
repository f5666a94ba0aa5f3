// End-to-end runs of tolvex-iso-verify: its verdicts in words, quiet and as
// JSON, its exit statuses, --show, signed checksum lists, and
// tolvex-iso-sign's command line run byte for byte as tolvex-iso-sign runs
// it. Signature files come from the signature-file builder, under roots
// that this process publishes in the trusted directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "expected_output.h"
#include "published_signers.h"
#include "run_tool.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {
namespace {

using Strings = std::vector<std::string>;

// Runs the verify tool with dir_ as its working directory, so the relative names in args, and in
// its output, refer to files in dir_.
RunResult Verify(const Strings& args, const std::string& cwd) {
  return Run(TOLVEX_VERIFY_TOOL_PATH, args, {.cwd = cwd});
}

Bytes Digest(const std::string& data) { return ToBytes(Sha256(data)); }

// The signature of content by who: whole-file digest below 4 MiB, with a
// chunk signer from 4 MiB on, as the signing service makes them.
std::string SignatureOf(const Signer& who, const std::string& content) {
  // The chunk digest stays empty below 4 MiB: content of 4194303 bytes gets none, while content of
  // 4194304 bytes gets one.
  Bytes chunk;
  if (content.size() >= 4194304) chunk = ToBytes(ChunkSha256(content));
  // The chain carries the leaf first and then its root.
  return Must(signkit::BuildSignFile(who.leaf.key.get(),
                                     {who.leaf.der, who.root.der},
                                     Digest(content), chunk));
}

// text with the number of roots in an untrusted signer's line read "N", and
// without the note of a root that vanished while the directory was read:
// other test processes publish roots into the shared trusted directory and
// take them back, so that two runs may find different numbers.
std::string RootsUncounted(const std::string& text) {
  // Turns, for example, "any of the 17 trusted certificates" into "any of the N trusted
  // certificates".
  std::string counted = std::regex_replace(
      text, std::regex("any of the [0-9]+ trusted certificates"),
      "any of the N trusted certificates");
  // Removes the whole "; NAME is skipped: it cannot be read (no such file or directory)" clause;
  // the name part cannot cross a ';' or a line feed, so only that one clause goes.
  return std::regex_replace(
      counted,
      std::regex("; [^;\n]* is skipped: it cannot be read \\(no such file "
                 "or directory\\)"),
      "");
}

std::string Hex(const std::string& bytes) {
  // Lowercase hex, high nibble first, two digits per byte; a byte of 0xa5 becomes "a5".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class VerifyProgramE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The "Program" label and the test-process id end up in the subject and issuer names (see
    // Good), so roots published by different processes into the shared trusted directory stay
    // apart.
    pki_ = new PublishedSigners(TrustDir(), "Program", "verify-program-e2e-");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { dir_ = MakeTempDir(); }

  void Put(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name, content);
  }
  // Puts the content and, under name + "_sign", a signature made over that same content; "_sign"
  // is the name the tool looks for by default, as the nosig case below shows.
  void Signed(const std::string& name, const std::string& content,
              const Signer& who) {
    Put(name, content);
    Put(name + "_sign", SignatureOf(who, content));
  }

  static PublishedSigners* pki_;
  std::string dir_;
};
PublishedSigners* VerifyProgramE2eTest::pki_ = nullptr;

// The good verdict's words for the signer named name ("Program RSA") of
// key kind ("RSA") over digest ("chunk digest").
std::string Good(const std::string& name, const std::string& kind,
                 const std::string& digest) {
  // For example, Good("Program RSA", "RSA", "chunk digest") yields: good signature by "CN=Program
  // RSA Signer" (RSA, chunk digest), chained to "CN=Program RSA <pid>" in <trusted directory>.
  return "good signature by \"CN=" + name + " Signer\" (" + kind + ", " +
         digest + "), chained to \"CN=" + name + " " +
         std::to_string(getpid()) + "\" in " + TrustDir();
}

TEST_F(VerifyProgramE2eTest, OneVerdictPerFileInEachOutputForm) {
  const std::string small = "a small image\n";
  // Exactly 4 MiB, so both big files are signed with a chunk digest.
  const std::string big = Patterned(4194304);
  Signed("rsa.iso", small, pki_->rsa);
  // The "sm2" suffix keeps this file far below 4 MiB, so it gets a whole-file digest.
  Signed("sm2.iso", small + "sm2", pki_->sm2);
  Signed("rsa-big.iso", big, pki_->rsa);
  Signed("sm2-big.iso", big, pki_->sm2);
  Put("tampered.iso", small);
  // The signature is valid but covers other content, which makes this a tampered file.
  Put("tampered.iso_sign", SignatureOf(pki_->rsa, "another image\n"));
  Signed("untrusted.iso", small, pki_->untrusted);
  Put("malformed.iso", small);
  Put("malformed.iso_sign", "this is no signature\n");
  Put("nosig.iso", small);
  // gone.iso has a signature but no file of its own.
  Put("gone.iso_sign", SignatureOf(pki_->rsa, small));
  // A directory opens and fails at its first read: a file that exists but
  // cannot be read, whatever the user's privileges.
  std::filesystem::create_directory(dir_ + "/unreadable.iso");
  Put("unreadable.iso_sign", SignatureOf(pki_->rsa, small));

  const struct {
    std::string file;
    // The untrusted case is checked by prefix only, because the number of roots it reports changes
    // as other processes publish and remove roots.
    std::string line;  // the whole line, or its beginning when prefix
    bool prefix;
    const char* verdict;
    const char* reason;
    int status;
  } cases[] = {
      {"rsa.iso", Good("Program RSA", "RSA", "whole-file digest"), false,
       "good", "ok", 0},
      {"sm2.iso", Good("Program SM2", "SM2", "whole-file digest"), false,
       "good", "ok", 0},
      {"rsa-big.iso", Good("Program RSA", "RSA", "chunk digest"), false, "good",
       "ok", 0},
      {"sm2-big.iso", Good("Program SM2", "SM2", "chunk digest"), false, "good",
       "ok", 0},
      {"tampered.iso", "BAD signature: the file does not match", false, "bad",
       "mismatch", 1},
      {"untrusted.iso",
       "signer not trusted: subject \"CN=Program Untrusted Signer\", issuer "
       "\"CN=Program Untrusted " +
           std::to_string(getpid()) + "\"; it does not chain to ",
       true, "bad", "untrusted", 1},
      {"malformed.iso",
       "BAD signature: malformed signature file malformed.iso_sign: no PEM "
       "block",
       false, "bad", "malformed", 1},
      {"nosig.iso",
       "cannot read the signature: stat nosig.iso_sign: no such file or "
       "directory",
       false, "error", "missing-signature", 3},
      {"gone.iso",
       "cannot read the file: open gone.iso: no such file or directory", false,
       "error", "missing", 3},
      {"unreadable.iso",
       "cannot read the file: read unreadable.iso: is a directory", false,
       "error", "unreadable", 3},
  };
  Strings all;
  std::string all_text;
  std::string failures_text;
  bool any_bad = false, any_error = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each file is run in three forms: plain text, --quiet and --json.
    RunResult text = Verify({c.file}, dir_);
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.err, "");
    const std::string head = c.file + ": " + c.line;
    if (c.prefix) {
      EXPECT_TRUE(text.out.starts_with(head)) << text.out;
      // In the prefix case, the output must still be a single line: its only line feed is the last
      // byte.
      EXPECT_EQ(text.out.find('\n'), text.out.size() - 1) << text.out;
    } else {
      EXPECT_EQ(text.out, head + "\n");
    }

    RunResult quiet = Verify({"--quiet", c.file}, dir_);
    EXPECT_EQ(quiet.status, c.status);
    // Quiet prints nothing for a good verdict and the same line as plain text otherwise; the root
    // counts are blurred because these are two separate runs.
    EXPECT_EQ(RootsUncounted(quiet.out),
              c.status == 0 ? "" : RootsUncounted(text.out));

    RunResult json = Verify({"--json", c.file}, dir_);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.err, "");
    // JSON output is exactly one line holding one object.
    ASSERT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["file"], c.file);
    EXPECT_EQ(j["verdict"], c.verdict);
    EXPECT_EQ(j["reason"], c.reason);
    // The JSON message, prefixed with the file name, must equal the plain-text line.
    EXPECT_EQ(
        RootsUncounted(c.file + ": " + j["message"].get<std::string>() + "\n"),
        RootsUncounted(text.out));

    all.push_back(c.file);
    all_text += text.out;
    if (c.status != 0) failures_text += text.out;
    // Exit statuses seen so far: 1 for a bad verdict, 3 for an input that could not be read.
    any_bad |= c.status == 1;
    any_error |= c.status == 3;
  }

  // All at once: the same lines in order; a bad signature (1) outranks the
  // inputs that could not be read (3), which come after it here.
  ASSERT_TRUE(any_bad && any_error);
  // The combined status ranks 1 above 3 above 0; with both present here, it is 1.
  const int combined = any_bad ? 1 : any_error ? 3 : 0;
  RunResult r = Verify(all, dir_);
  // With several files, the output is the single-file lines joined in argument order.
  EXPECT_EQ(RootsUncounted(r.out), RootsUncounted(all_text));
  EXPECT_EQ(r.status, combined);
  // Copies the list and puts the flag in front, so `all` stays unchanged for the next run.
  r = Verify(
      [&] {
        Strings a = all;
        a.insert(a.begin(), "-q");
        return a;
      }(),
      dir_);
  // Quiet keeps only the lines of failed files.
  EXPECT_EQ(RootsUncounted(r.out), RootsUncounted(failures_text));
  r = Verify(
      [&] {
        Strings a = all;
        a.insert(a.begin(), "--json");
        return a;
      }(),
      dir_);
  EXPECT_EQ(r.status, combined);
  size_t lines = 0;
  // Each output line is parsed as its own JSON object and compared with the case at the same
  // position.
  for (size_t at = 0, eol; at < r.out.size(); at = eol + 1, ++lines) {
    eol = r.out.find('\n', at);
    nlohmann::json j = nlohmann::json::parse(r.out.substr(at, eol - at));
    EXPECT_EQ(j["file"], cases[lines].file);
    EXPECT_EQ(j["verdict"], cases[lines].verdict);
  }
  // The line count must equal the number of cases, one verdict per file.
  EXPECT_EQ(lines, std::size(cases));
}

TEST_F(VerifyProgramE2eTest, VerboseJsonAndSignatureElsewhere) {
  const std::string big = Patterned(4194304);
  Put("big.iso", big);
  Put("elsewhere.sig", SignatureOf(pki_->sm2, big));
  // --signature takes its value as the next argument and replaces the default big.iso_sign.
  RunResult r = Verify({"-v", "--signature", "elsewhere.sig", "big.iso"}, dir_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with(
      "big.iso: " + Good("Program SM2", "SM2", "chunk digest") + "\n"))
      << r.out;
  // Verbose detail lines follow the verdict line; a 4 MiB file signed by the SM2 signer reports
  // level 1 with a chunk signer.
  EXPECT_NE(
      r.out.find("\n  chunk digest:       " + Hex(ChunkSha256(big)) + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  signature level:    1, chunk signer\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  detail:             the signature has no "
                       "trusted time (no time-stamp token)\n"),
            std::string::npos)
      << r.out;
  // Validity is printed as two UTC timestamps; only their shape is checked, because their values
  // come from the test PKI.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n  signer validity:    [0-9-]+T[0-9:]+Z to "
                        "[0-9-]+T[0-9:]+Z\n")))
      << r.out;

  // The same option in its --signature=value form.
  r = Verify({"--json", "--signature=elsewhere.sig", "big.iso"}, dir_);
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["signature"], "elsewhere.sig");
  EXPECT_EQ(j["size"], 4194304);
  EXPECT_EQ(j["digest"]["kind"], "chunk");
  EXPECT_EQ(j["digest"]["hex"], Hex(ChunkSha256(big)));
  EXPECT_EQ(j["signer"]["subject"], "CN=Program SM2 Signer");
  EXPECT_EQ(j["signer"]["key"], "SM2");
  EXPECT_EQ(j["root"]["subject"], "CN=Program SM2 " + std::to_string(getpid()));
  EXPECT_EQ(j["root"]["directory"], TrustDir());
  EXPECT_EQ(j["level"], 1);
  EXPECT_EQ(j["chunk_signer"], true);
  EXPECT_EQ(j["signer"]["now"], "valid");
  EXPECT_TRUE(j["signer"]["not_before"].is_string());
  EXPECT_TRUE(j["signer"]["not_after"].is_string());
  EXPECT_EQ(j["detail"],
            "the signature has no trusted time (no time-stamp token)");
  // The signature has no time-stamp token, so "timestamp" is null.
  EXPECT_TRUE(j["timestamp"].is_null());
}

TEST_F(VerifyProgramE2eTest, WithoutATimeStampAndUntrusted) {
  const std::string small = "a small image\n";
  Signed("a.iso", small, pki_->rsa);
  // With --require-timestamp, a signature that is otherwise good becomes a bad verdict (status 1)
  // with the reason "no-timestamp".
  RunResult r = Verify({"--require-timestamp", "a.iso"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "a.iso: BAD signature: it has no time-stamp token, and "
            "--require-timestamp asks for one\n");
  r = Verify({"--json", "--require-timestamp", "a.iso"}, dir_);
  EXPECT_EQ(nlohmann::json::parse(r.out)["reason"], "no-timestamp");

  Signed("u.iso", small, pki_->untrusted);
  r = Verify({"u.iso"}, dir_);
  EXPECT_EQ(r.status, 1);
  // An untrusted signer's line ends with a hint on how to trust its root.
  EXPECT_TRUE(
      r.out.ends_with("; to trust its root: tolvex-iso-trust add ROOT.pem\n"))
      << r.out;
}

TEST_F(VerifyProgramE2eTest, TheSignatureIsReadBeforeTheFile) {
  // Neither exists: the signature is what fails.
  RunResult r = Verify({"gone.iso"}, dir_);
  EXPECT_EQ(r.out,
            "gone.iso: cannot read the signature: stat gone.iso_sign: no such "
            "file or directory\n");
  EXPECT_EQ(r.status, 3);
  // A malformed signature of a missing file: nothing is opened.
  Put("gone.iso_sign", signkit::ArmorPem(ToBytes("no envelope")));
  r = Verify({"gone.iso"}, dir_);
  EXPECT_EQ(r.out,
            "gone.iso: BAD signature: malformed signature file gone.iso_sign: "
            "not PKCS #7 signed data\n");
  // Status 1, not 3: the signature is judged malformed before the missing file is ever opened.
  EXPECT_EQ(r.status, 1);
  // A FIFO beside the file is not opened (it would block).
  Put("fifo.iso", "x");
  // Opening a FIFO for reading blocks until a writer appears, so the tool has to reject it as not
  // a regular file without opening it.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.iso_sign").c_str(), 0600), 0);
  r = Verify({"fifo.iso"}, dir_);
  EXPECT_EQ(r.out,
            "fifo.iso: cannot read the signature: fifo.iso_sign: not a "
            "regular file\n");
  EXPECT_EQ(r.status, 3);
}

TEST_F(VerifyProgramE2eTest, AFileAndItsSignatureGivenTogetherAreOneFile) {
  Signed("a.iso", "the image\n", pki_->rsa);
  const std::string line =
      "a.iso: " + Good("Program RSA", "RSA", "whole-file digest") + "\n";
  // Naming a file together with its _sign companion, in either order, yields one verdict for the
  // file.
  for (const Strings& args :
       {Strings{"a.iso", "a.iso_sign"}, Strings{"a.iso_sign", "a.iso"}}) {
    RunResult r = Verify(args, dir_);
    EXPECT_EQ(r.out, line) << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
  }
  // A signature file alone is a file like any other: its own _sign is
  // missing.
  RunResult r = Verify({"a.iso_sign"}, dir_);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.out.starts_with("a.iso_sign: cannot read the signature: "))
      << r.out;
}

TEST_F(VerifyProgramE2eTest, UsageHelpAndVersion) {
  RunResult r = Verify({}, dir_);
  // Usage errors exit with status 2 and write only to stderr.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tolvex-iso-verify: no FILE given\nUsage: "))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Run 'tolvex-iso-verify --help' for the options.\n"))
      << r.err;
  r = Verify({"--bogus", "a.iso"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tolvex-iso-verify: unknown option --bogus\n"))
      << r.err;
  for (const char* help : {"--help", "-help"}) {
    r = Verify({help}, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: tolvex-iso-verify [OPTIONS] FILE..."))
        << r.out;
    // The help text lists the trusted directory on its own line, indented by two spaces.
    EXPECT_NE(r.out.find("\n  " + TrustDir() + "\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  r = Verify({"--version"}, dir_);
  // TOLVEX_VERSION is pasted into the literal at compile time.
  EXPECT_EQ(r.out, "tolvex-iso-verify " TOLVEX_VERSION "\n");
  EXPECT_EQ(r.status, 0);
}

// Elapsed seconds read "T": two runs may fall on either side of a second.
std::string Timeless(const std::string& text) {
  // Keeps the label and its spaces through group $1; for example, "all time:  3\n" becomes "all
  // time:  T\n".
  return std::regex_replace(text, std::regex("(time: +)[0-9]+\n"), "$1T\n");
}

// Each command line goes to both programs from the same working directory; stdout (apart from
// elapsed times), stderr and exit status must all match.
TEST_F(VerifyProgramE2eTest, TheOldCommandLineIsTolvexIsoSignsByteForByte) {
  const std::string content = "the image\n";
  Signed("a.iso", content, pki_->rsa);
  Put("b.iso", "another image\n");
  // b.iso's signature covers a.iso's content, so it is a mismatch.
  Put("b.iso_sign", SignatureOf(pki_->rsa, content));
  // Covers help spellings, -f/-s in both forms, a mismatch, a missing signature, a stray file
  // argument, an option that takes a value, an option given a value it does not accept, a flag
  // from the new interface and --conf naming a missing file.
  const std::vector<Strings> cases = {
      {"-h"},
      {"--h", "a.iso"},
      {"-help", "-f", "a.iso"},
      {"-f", "a.iso", "-s", "a.iso_sign"},
      {"--f=a.iso", "--s=a.iso_sign"},
      {"-f", "b.iso", "-s", "b.iso_sign"},
      {"-f", "a.iso", "-s", "missing_sign"},
      {"-f", "a.iso"},
      {"a.iso", "-f", "a.iso", "-s", "a.iso_sign"},
      {"-tsa", "abc"},
      {"-h=maybe"},
      {"-f", "a.iso", "-s", "a.iso_sign", "--json"},
      {"--conf", dir_ + "/none.yaml", "-f", "a.iso"},
  };
  for (const Strings& args : cases) {
    // Names the case by its first two arguments; the second is empty for one-argument cases.
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    RunResult sign = e2e::Run(TOLVEX_TOOL_PATH, args, {.cwd = dir_});
    RunResult verify = Verify(args, dir_);
    EXPECT_EQ(Timeless(verify.out), Timeless(sign.out));
    EXPECT_EQ(verify.err, sign.err);
    EXPECT_EQ(verify.status, sign.status);
  }
}

TEST_F(VerifyProgramE2eTest, ShowPrintsNestedLevelsAndWhereAFileBroke) {
  const Signer& rsa = pki_->rsa;
  const Signer& sm2 = pki_->sm2;
  const Bytes whole = Digest("the image");
  // The inner SignedData is a signature by the SM2 leaf over the whole digest of "the image".
  Bytes inner = signkit::SignedDataOf(
      whole, {sm2.leaf.der}, {Must(signkit::SignerInfoOf(sm2.leaf, whole))});
  // The outer signer info is by the RSA leaf over another digest, and carries the inner SignedData
  // as a nested-signature attribute, which --show reports as level 2.
  Bytes outer = Must(signkit::SignerInfoOf(
      rsa.leaf, Digest("another"), {signkit::NestedSignatureAttribute(inner)}));
  Put("nested_sign",
      signkit::ArmorPem(signkit::BuildEnvelope(
          signkit::SignedDataOf(Digest("another"), {rsa.leaf.der}, {outer}))));
  // Untrusted but well-formed: never a failure of --show.
  Put("untrusted_sign", SignatureOf(pki_->untrusted, "x"));
  // A second, two-byte certificate entry follows the RSA leaf; --show is expected to point at
  // level 1, certificate 2.
  Put("broken_sign",
      signkit::ArmorPem(signkit::BuildEnvelope(signkit::SignedDataOf(
          whole, {rsa.leaf.der, {0x30, 0x00}}, {outer}))));

  RunResult r = Verify({"--show", "nested_sign", "untrusted_sign"}, dir_);
  EXPECT_EQ(r.status, 0) << r.out;
  // Level 2 is located by its path through level 1: signer info 1, attribute 1.
  EXPECT_NE(r.out.find("\n  level 2 (level 1, signer info 1, attribute 1, "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    subject:        CN=Program SM2 Signer\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nnested_sign: well-formed; level 1 is checked "
                       "through signer info 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\nuntrusted_sign: well-formed; level 1 is checked through signer info "
      "1\n"))
      << r.out;

  r = Verify({"--show", "broken_sign"}, dir_);
  // A malformed file makes --show exit with 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("\nbroken_sign: malformed: level 1, certificate 2 (byte "),
      std::string::npos)
      << r.out;

  // A malformed file (1) outranks a missing one (3).
  r = Verify({"--show", "--json", "nested_sign", "broken_sign", "gone_sign"},
             dir_);
  EXPECT_EQ(r.status, 1);
  // Expected well_formed values for the first two lines; the third file does not exist and instead
  // reports missing-signature.
  const char* want[] = {"true", "false", nullptr};
  size_t i = 0;
  for (size_t at = 0, eol; at < r.out.size(); at = eol + 1, ++i) {
    eol = r.out.find('\n', at);
    nlohmann::json j = nlohmann::json::parse(r.out.substr(at, eol - at));
    if (i < 2) {
      EXPECT_EQ(j["well_formed"].dump(), want[i]);
    } else {
      EXPECT_EQ(j["reason"], "missing-signature");
    }
  }
  EXPECT_EQ(i, 3u);
  // The first JSON line describes nested_sign; its nested level lists the SM2 signer's
  // certificate.
  nlohmann::json nested =
      nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(nested["signature"]["nested"][0]["certificates"][0]["subject"],
            "CN=Program SM2 Signer");
}

TEST_F(VerifyProgramE2eTest, SignedChecksumLists) {
  const std::string a = "image a\n";
  // 5 << 20 is 5242880 bytes; it is listed with the " *" binary marker.
  const std::string b = Patterned(5 << 20);
  Put("a.iso", a);
  Put("b.iso", b);
  std::filesystem::create_directory(dir_ + "/rel");
  // The third entry names c.iso, which is never created.
  const std::string sums = Hex(Sha256(a)) + "  a.iso\n" + Hex(Sha256(b)) +
                           " *b.iso\n" + Hex(Sha256("c")) + "  c.iso\n";
  // The manifest lives in rel/; its names are relative to rel/.
  const auto manifest = [&](const std::string& text) {
    Put("rel/SUMS", text);
    Put("rel/SUMS_sign", SignatureOf(pki_->rsa, text));
  };
  const std::string good_sums =
      "rel/SUMS: " + Good("Program RSA", "RSA", "whole-file digest") + "\n";
  // Listed names resolve against rel/, so the images are copied there.
  for (const char* name : {"a.iso", "b.iso"}) {
    std::filesystem::copy_file(dir_ + "/" + name, dir_ + "/rel/" + name);
  }

  struct Case {
    const char* why;
    std::string sums;
    Strings extra;
    std::string out;
    int status;
  };
  const std::string ok_a = "rel/a.iso: good: its SHA-256 matches rel/SUMS\n";
  const std::string ok_b = "rel/b.iso: good: its SHA-256 matches rel/SUMS\n";
  const std::string c_missing =
      "rel/c.iso: cannot read the file: open rel/c.iso: no such file or "
      "directory\n";
  const std::string two =
      Hex(Sha256(a)) + "  a.iso\n" + Hex(Sha256(b)) + " *b.iso\n";
  const Case cases[] = {
      {"all good", two, {}, good_sums + ok_a + ok_b, 0},
      {"one changed",
       Hex(Sha256("not a")) + "  a.iso\n" + Hex(Sha256(b)) + " *b.iso\n",
       {},
       good_sums +
           "rel/a.iso: BAD: its SHA-256 differs from the one rel/SUMS lists "
           "(line 1)\n" +
           ok_b,
       1},
      {"one missing", sums, {}, good_sums + ok_a + ok_b + c_missing, 3},
      {"one missing, ignored",
       sums,
       {"--ignore-missing"},
       good_sums + ok_a + ok_b +
           "rel/c.iso: skipped: it does not exist (--ignore-missing)\n",
       0},
      {"every one missing, ignored",
       Hex(Sha256("c")) + "  c.iso\n",
       {"--ignore-missing"},
       good_sums + "rel/c.iso: skipped: it does not exist (--ignore-missing)\n"
                   "rel/SUMS: BAD: no listed file was verified: every one is "
                   "missing\n",
       1},
      {"names outside and a bad line",
       "../a.iso\n" + Hex(Sha256(a)) + "  ../a.iso\n" + Hex(Sha256(a)) +
           "  a.iso\n",
       {},
       good_sums +
           "rel/SUMS:1: malformed line: not a sha256sum line (HASH, two "
           "spaces or a space and *, NAME)\n"
           "../a.iso: refused: .. is not followed\n" +
           ok_a,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    manifest(c.sums);
    Strings args = {"--manifest", "rel/SUMS"};
    // Extra options go after --manifest and its value.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Verify(args, dir_);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    // With --json, each text line has a matching JSON line that carries a verdict.
    args.push_back("--json");
    RunResult j = Verify(args, dir_);
    EXPECT_EQ(j.status, c.status);
    size_t lines = 0;
    for (size_t at = 0, eol; at < j.out.size(); at = eol + 1, ++lines) {
      eol = j.out.find('\n', at);
      nlohmann::json line = nlohmann::json::parse(j.out.substr(at, eol - at));
      EXPECT_TRUE(line.contains("verdict")) << line.dump();
    }
    EXPECT_EQ(lines, static_cast<size_t>(
                         std::count(r.out.begin(), r.out.end(), '\n')));
  }

  // A manifest changed after signing: no listed file is read.
  manifest(two);
  Put("rel/SUMS", two + Hex(Sha256("c")) + "  c.iso\n");
  RunResult r = Verify({"--manifest", "rel/SUMS"}, dir_);
  EXPECT_EQ(r.out, "rel/SUMS: BAD signature: the file does not match\n");
  EXPECT_EQ(r.status, 1);
  // Without its signature, the manifest cannot be read (status 3).
  std::remove((dir_ + "/rel/SUMS_sign").c_str());
  r = Verify({"--manifest", "rel/SUMS"}, dir_);
  EXPECT_EQ(r.out,
            "rel/SUMS: cannot read the signature: stat rel/SUMS_sign: no such "
            "file or directory\n");
  EXPECT_EQ(r.status, 3);
}

}  // namespace
}  // namespace tolvex::e2e
