#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "cert/cert_text.h"
#include "cert/trust_dir.h"
#include "trust/commands.h"
#include "trust/conf.h"
#include "trust/lock.h"
#include "trust/name.h"
#include "trust/tls.h"

namespace tolvex::trust {
namespace {

// The certificate of a PEM text (its first PEM block) or of DER.
StatusOr<cert::CertPtr> ParseInput(const Bytes& data, const std::string& file) {
  const std::string text = ToString(data);
  StatusOr<cert::CertPtr> c = DecodeFirstPemBlock(text).has_value()
                                  ? cert::readCertificatePem(text)
                                  : cert::parseCertificate(data);
  if (!c.ok()) {
    return Error(file + ": not a certificate that tolvex-iso-sign accepts (" +
                 c.status().message() + ")");
  }
  return c;
}

// The certificate of a PEM file or a DER file.
StatusOr<cert::CertPtr> ReadInput(const std::string& file) {
  ReadFailure failure;
  StatusOr<Bytes> data = cert::ReadTrustFile(file, {}, &failure);
  if (!data.ok()) return Error("cannot read " + file + ": " + failure.reason);
  return ParseInput(*data, file);
}

// The content of the regular file at place (not followed when a link).
StatusOr<Bytes> ReadPlace(const Place& place) {
  return cert::ReadTrustFile(place.shown, [&place](int flags) {
    return ::openat(place.dir.get(), place.name.c_str(),
                    flags | O_NOFOLLOW | O_CLOEXEC);
  });
}

// Puts the configuration back as it was before a change: its old text, or
// no file when there was none. Best effort: a "!" line left behind keeps
// out a file that is not there, which harms nothing.
void RestoreConf(const TrustPaths& paths, const RootDir& root,
                 const std::optional<std::string>& old) {
  if (old) {
    (void)WriteConf(root, paths.conf_in, *old);
    return;
  }
  StatusOr<Place> place = root.Locate(paths.conf_in);
  if (place.ok()) (void)RemoveFileSynced(*place);
}

}  // namespace

int TrustAdd(const TrustPaths& paths, const RootDir& root,
             const std::string& file,
             const std::optional<std::string>& name_arg, std::ostream& out,
             std::ostream& err) {
  const std::string name = name_arg ? *name_arg : DefaultRootName(file);
  if (Status s = CheckRootName(name); !s.ok()) return Fail(err, s.message());
  StatusOr<cert::CertPtr> c = ReadInput(file);
  if (!c.ok()) return Fail(err, c.status().message());
  const cert::Certificate& certificate = **c;

  // Everything below is read and written under the lock, so that other runs
  // neither lose this run's line nor see half of its work.
  StatusOr<Fd> lock = LockTrustCommand(paths, root);
  if (!lock.ok()) return Fail(err, lock.status().message());

  const std::string file_name = name + ".crt";
  const std::string target = paths.dir + file_name;
  if (int e = root.MakeDirs(paths.dir_in, 0755); e != 0) {
    return Fail(err, "cannot create the trusted directory " + paths.dir + ": " +
                         SystemReason(e));
  }
  Fd dir(root.OpenAt(paths.dir_in, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) {
    return Fail(err, "cannot open the trusted directory " + paths.dir + ": " +
                         SystemReason(errno));
  }
  const Place place{std::move(dir), file_name, target};
  // The same certificate under the name is kept; held as DER (which the
  // store skips), it is rewritten as PEM in place.
  bool present = false;
  bool converted = false;
  struct stat st;
  if (::fstatat(place.dir.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
      0) {
    StatusOr<Bytes> data = S_ISREG(st.st_mode)
                               ? ReadPlace(place)
                               : StatusOr<Bytes>(Error("not a regular file"));
    StatusOr<cert::CertPtr> existing =
        data.ok() ? ParseInput(*data, target)
                  : StatusOr<cert::CertPtr>(data.status());
    if (!existing.ok() || !Equal((*existing)->der(), certificate.der())) {
      return Fail(err, target + " already exists; remove it first with " +
                           kTrustProgram + " remove " + name);
    }
    // What the store loads: the first PEM block, a certificate.
    present = DecodeFirstPemBlock(ToString(*data)).has_value();
    converted = !present;
  } else if (errno != ENOENT) {
    return Fail(err, PathError("stat", target, errno).message());
  }

  // The "!" line first: a crash after it leaves a line without its file,
  // which keeps nothing in; the other order could leave a root that
  // ca-certificates enables as a TLS root.
  std::optional<std::string> old_conf;
  bool conf_changed = false;
  if (paths.conf_prefix) {
    StatusOr<std::optional<std::string>> conf = ReadConf(root, paths.conf_in);
    if (!conf.ok()) return Fail(err, conf.status().message());
    old_conf = std::move(*conf);
    const std::string changed =
        ConfDisable(old_conf.value_or(""), ConfEntry(paths, file_name));
    if (!old_conf || changed != *old_conf) {
      if (Status s = WriteConf(root, paths.conf_in, changed); !s.ok()) {
        return Fail(err, "cannot update " + paths.conf + ": " + s.message() +
                             " (" + target + " not added)");
      }
      conf_changed = true;
    }
  }
  if (!present) {
    Status written =
        WriteAtPlace(place, EncodePem("CERTIFICATE", certificate.der()),
                     /*keep_mode=*/false);
    if (!written.ok()) {
      if (conf_changed && !converted) RestoreConf(paths, root, old_conf);
      return Fail(err, "cannot write " + target + ": " + written.message());
    }
  }

  if (!certificate.is_ca()) {
    err << kTrustProgram << ": note: " << file
        << " is not a CA certificate (basicConstraints without cA)\n";
  }
  cert::CertText text = cert::DescribeCertificate(certificate);
  // The chain check follows SHA-256 with RSA and SM2 with SM3 signatures
  // only, so another key can vouch for nothing but itself.
  const bool usable_key =
      certificate.public_key_algorithm() == cert::PublicKeyAlgorithm::kRsa ||
      certificate.curve() == cert::Curve::kSm2;
  if (!usable_key) {
    err << kTrustProgram << ": note: the key of " << file << " is " << text.key
        << ": tolvex-iso-sign checks RSA and SM2 signatures only, so it "
           "trusts no certificate issued under it\n";
  }
  out << (present     ? "already trusted: "
          : converted ? "converted to PEM: "
                      : "added: ")
      << target << "\n";
  out << "  subject:    " << text.subject << "\n";
  out << "  sha256:     " << text.sha256 << "\n";
  if (conf_changed) {
    if (!old_conf) out << CreatedConfLine(paths) << "\n";
    out << "kept out of ca-certificates: !" << ConfEntry(paths, file_name)
        << " in " << paths.conf << "\n";
  }
  return 0;
}

int TrustRemove(const TrustPaths& paths, const RootDir& root,
                const std::string& name_arg, std::ostream& out,
                std::ostream& err) {
  const std::string name = StripCrt(name_arg);
  if (Status s = CheckRootName(name); !s.ok()) return Fail(err, s.message());
  StatusOr<Fd> lock = LockTrustCommand(paths, root);
  if (!lock.ok()) return Fail(err, lock.status().message());

  const std::string file_name = name + ".crt";
  const std::string target = paths.dir + file_name;
  Fd dir(root.OpenAt(paths.dir_in, O_RDONLY | O_DIRECTORY));
  struct stat st;
  if (!dir.valid() ||
      ::fstatat(dir.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Fail(err, "no " + file_name + " in " + paths.dir);
    }
    return Fail(err, PathError("stat", target, errno).message());
  }
  if (S_ISDIR(st.st_mode)) return Fail(err, target + " is a directory");
  const Place place{std::move(dir), file_name, target};

  StatusOr<TlsView> tls = TlsView::Load(paths, root);
  if (!tls.ok()) return Fail(err, tls.status().message());
  const std::string link = tls->LinkTo(file_name);
  // The file before its line: a crash between the two leaves a "!" line
  // without a file, never a file without its line.
  if (Status s = RemoveFileSynced(place); !s.ok()) {
    return Fail(err, s.message());
  }
  out << "removed: " << target << "\n";
  if (paths.conf_prefix && tls->conf_exists()) {
    std::string changed =
        ConfRemove(tls->conf_text(), ConfEntry(paths, file_name));
    if (changed != tls->conf_text()) {
      if (Status s = WriteConf(root, paths.conf_in, changed); !s.ok()) {
        return Fail(err, "cannot update " + paths.conf + ": " + s.message());
      }
      out << "removed from " << paths.conf << ": "
          << ConfEntry(paths, file_name) << "\n";
    }
  }
  if (!link.empty()) {
    out << "still linked as a TLS root from " << link
        << "; drop it with: " << UpdateCommand(paths) << "\n";
  }
  return 0;
}

}  // namespace tolvex::trust
