#ifndef TOLVEX_CERT_VERIFY_BUDGET_H_
#define TOLVEX_CERT_VERIFY_BUDGET_H_

#include <cstddef>

namespace tolvex::cert {

// What one verification may spend, shared by all its nested levels and chain
// checks, so that no signature file can make a verification long: public-key
// operations (the signature checks of signer infos and of certificates in a
// chain alike) and certificates parsed. Once a take fails the budget is spent
// and every later take fails too. Not thread-safe.
class VerifyBudget {
 public:
  // A genuine signature file needs a few operations per level and carries a
  // few certificates per level; these are far above that. A check of the
  // costliest key that parses (RSA with a 16384-bit modulus and an exponent
  // near 2^31) takes a few milliseconds.
  static constexpr int kKeyOperations = 128;
  static constexpr int kCertificates = 1024;
  // An operation over a longer message costs one more unit for each further
  // started block of this many octets hashed (a certificate's to-be-signed
  // part may be megabytes long).
  static constexpr size_t kOctetsPerUnit = 64 * 1024;

  VerifyBudget() = default;
  VerifyBudget(int key_operations, int certificates)
      : key_operations_left_(key_operations),
        certificates_left_(certificates) {}

  // Takes the units of one public-key operation over a message of
  // message_size octets; false when fewer are left.
  bool TakeKeyOperation(size_t message_size) {
    const size_t units =
        1 + (message_size > 0 ? (message_size - 1) / kOctetsPerUnit : 0);
    return Take(units, &key_operations_left_, &key_operations_used_);
  }
  // Takes one certificate to be parsed; false when none is left.
  bool TakeCertificate() {
    return Take(1, &certificates_left_, &certificates_used_);
  }

  bool spent() const { return spent_; }
  // Units of public-key operations and certificates taken so far.
  size_t key_operations_used() const { return key_operations_used_; }
  size_t certificates_used() const { return certificates_used_; }

 private:
  bool Take(size_t units, int* left, size_t* used) {
    if (spent_ || units > static_cast<size_t>(*left)) {
      spent_ = true;
      return false;
    }
    *left -= static_cast<int>(units);
    *used += units;
    return true;
  }

  int key_operations_left_ = kKeyOperations;
  int certificates_left_ = kCertificates;
  size_t key_operations_used_ = 0;
  size_t certificates_used_ = 0;
  bool spent_ = false;
};

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_VERIFY_BUDGET_H_
