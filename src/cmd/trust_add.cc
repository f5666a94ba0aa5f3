/*
 * Adds and removes trusted root certificates in the trust directory and keeps ca-certificates'
 * configuration in step. TrustAdd checks the name and reads the input as PEM or DER, refusing a
 * different certificate already under that name. It reads the configuration with the entry
 * disabled before writing anything, writes the certificate as PEM with mode 0644, then rewrites
 * the configuration, and removes a freshly written file if that rewrite fails. TrustRemove unlinks
 * the file, drops the entry's configuration lines and reports a remaining TLS link. Both return an
 * exit status of 0 or 1, printing results to out and failures to err.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "cert/cert_text.h"
#include "cert/trust_dir.h"
#include "cmd/trust_commands.h"
#include "cmd/trust_conf.h"
#include "cmd/trust_files.h"
#include "cmd/trust_name.h"
#include "cmd/trust_tls.h"

namespace tolvex::cmd {
namespace {

// Prints "PROGRAM: message" and returns 1, so a command can return Fail(...) directly as its exit
// status.
int Fail(std::ostream& err, const std::string& message) {
  err << kTrustProgram << ": " << message << "\n";
  return 1;
}

// The certificate of a PEM file (its first PEM block) or a DER file.
StatusOr<cert::CertPtr> ReadInput(const std::string& file) {
  StatusOr<Bytes> data = cert::ReadBoundedFile(file);
  if (!data.ok()) return Error("cannot read " + data.status().message());
  const std::string text = ToString(*data);
  // A file with a PEM block is read as PEM; anything else, plain text included, is tried as DER.
  StatusOr<cert::CertPtr> c = DecodeFirstPemBlock(text).has_value()
                                  ? cert::readCertificatePem(text)
                                  : cert::parseCertificate(*data);
  if (!c.ok()) {
    return Error(file + ": not a certificate that tolvex-iso-sign accepts (" +
                 c.status().message() + ")");
  }
  return c;
}

// The configuration's text with the entry kept out, or nullopt when nothing
// changes or there is no configuration to change.
StatusOr<std::optional<std::string>> DisabledConf(const TrustPaths& paths,
                                                  const std::string& file) {
  // Without conf_prefix no configuration entry is managed; an empty optional tells TrustAdd there
  // is nothing to rewrite.
  if (!paths.conf_prefix) return std::optional<std::string>();
  StatusOr<std::optional<std::string>> conf = ReadConf(paths.conf);
  // A read error, or a configuration that does not exist, is passed back unchanged.
  if (!conf.ok() || !conf->has_value()) return conf;
  std::string changed = ConfDisable(**conf, ConfEntry(paths, file));
  // Already disabled gives nullopt, so TrustAdd neither rewrites the file nor prints the kept-out
  // line.
  if (changed == **conf) return std::optional<std::string>();
  return std::optional<std::string>(changed);
}

}  // namespace

int TrustAdd(const TrustPaths& paths, const std::string& file,
             const std::optional<std::string>& name_arg, std::ostream& out,
             std::ostream& err) {
  const std::string name = name_arg ? *name_arg : DefaultRootName(file);
  if (Status s = CheckRootName(name); !s.ok()) return Fail(err, s.message());
  StatusOr<cert::CertPtr> c = ReadInput(file);
  if (!c.ok()) return Fail(err, c.status().message());
  const cert::Certificate& certificate = **c;

  const std::string file_name = name + ".crt";
  const std::string target = paths.dir + file_name;
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) {
    return Fail(err, "cannot create the trusted directory " + paths.dir + ": " +
                         SystemReason(ec.value()));
  }
  // The same certificate under the name is kept; held as DER (which the
  // store skips), it is rewritten as PEM in place.
  bool present = false;
  bool converted = false;
  struct stat st;
  // lstat does not follow a link at the target; anything but a regular file yields an empty error
  // and is refused as already existing.
  if (::lstat(target.c_str(), &st) == 0) {
    StatusOr<cert::CertPtr> existing = S_ISREG(st.st_mode)
                                           ? ReadInput(target)
                                           : StatusOr<cert::CertPtr>(Error(""));
    if (!existing.ok() || !Equal((*existing)->der(), certificate.der())) {
      return Fail(err, target + " already exists; remove it first with " +
                           kTrustProgram + " remove " + name);
    }
    // The file counts as present when NewCertInfo accepts it; the same certificate in a form it
    // rejects is marked converted and rewritten below as PEM.
    present = cert::NewCertInfo(target).ok();
    converted = !present;
  }
  // Read before anything is written, so that an unreadable configuration
  // leaves no new root behind.
  StatusOr<std::optional<std::string>> conf = DisabledConf(paths, file_name);
  if (!conf.ok()) return Fail(err, conf.status().message());

  if (!present) {
    Status written = WriteFileAtomically(
        target, EncodePem("CERTIFICATE", certificate.der()), 0644);
    if (!written.ok()) {
      return Fail(err, "cannot write " + target + ": " + written.message());
    }
  }
  if (conf->has_value()) {
    Status s = RewriteConf(paths.conf, **conf);
    if (!s.ok()) {
      // Only a file this run created is removed; a converted file held the same certificate
      // before, so it stays.
      if (!present && !converted) (void)RemoveFileSynced(target);
      return Fail(err, "cannot update " + paths.conf + ": " + s.message() +
                           " (" + target + " not added)");
    }
  }

  if (!certificate.is_ca()) {
    err << kTrustProgram << ": note: " << file
        << " is not a CA certificate (basicConstraints without cA)\n";
  }
  cert::CertText text = cert::DescribeCertificate(certificate);
  // present means nothing was written, converted means rewritten in place, otherwise the file is
  // new.
  out << (present     ? "already trusted: "
          : converted ? "converted to PEM: "
                      : "added: ")
      << target << "\n";
  out << "  subject:    " << text.subject << "\n";
  out << "  sha256:     " << text.sha256 << "\n";
  if (paths.conf_prefix && conf->has_value()) {
    out << "kept out of ca-certificates: !" << ConfEntry(paths, file_name)
        << " in " << paths.conf << "\n";
  }
  return 0;
}

int TrustRemove(const TrustPaths& paths, const std::string& name_arg,
                std::ostream& out, std::ostream& err) {
  const std::string name = StripCrt(name_arg);
  if (Status s = CheckRootName(name); !s.ok()) return Fail(err, s.message());
  const std::string file_name = name + ".crt";
  const std::string target = paths.dir + file_name;
  struct stat st;
  // lstat keeps a dangling link removable; ENOENT alone reads as "no NAME.crt in DIR", other
  // errors as a stat error.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Fail(err, "no " + file_name + " in " + paths.dir);
    return Fail(err, PathError("stat", target, errno).message());
  }
  if (S_ISDIR(st.st_mode)) return Fail(err, target + " is a directory");

  // The TLS view is loaded before the file goes, so a load failure leaves the root in place and
  // the link is looked up while the file still exists.
  StatusOr<TlsView> tls = TlsView::Load(paths);
  if (!tls.ok()) return Fail(err, tls.status().message());
  const std::string link = tls->LinkTo(file_name);
  if (Status s = RemoveFileSynced(target); !s.ok()) {
    return Fail(err, s.message());
  }
  out << "removed: " << target << "\n";
  // The file is already gone here; a failed configuration rewrite still returns 1 after "removed:"
  // was printed.
  if (paths.conf_prefix && tls->conf_exists()) {
    std::string changed =
        ConfRemove(tls->conf_text(), ConfEntry(paths, file_name));
    if (changed != tls->conf_text()) {
      if (Status s = RewriteConf(paths.conf, changed); !s.ok()) {
        return Fail(err, "cannot update " + paths.conf + ": " + s.message());
      }
      out << "removed from " << paths.conf << ": "
          << ConfEntry(paths, file_name) << "\n";
    }
  }
  // A non-empty link names where the removed file is still linked as a TLS root.
  if (!link.empty()) {
    out << "still linked as a TLS root from " << link
        << "; drop it with: " << UpdateCommand(paths) << "\n";
  }
  return 0;
}

}  // namespace tolvex::cmd
