#ifndef TOLVEX_ISOVERIFY_SIGNER_INFO_H_
#define TOLVEX_ISOVERIFY_SIGNER_INFO_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/der.h"
#include "base/status.h"
#include "isoverify/attributes.h"

namespace tolvex::isoverify {

// The records below view the octets they were decoded from; those octets
// must outlive them.

// AlgorithmIdentifier: SEQUENCE { algorithm OBJECT IDENTIFIER, parameters
// any OPTIONAL }. Algorithm holds the identifier's content octets.
struct AlgorithmIdentifier {
  ByteView Algorithm;
  std::optional<der::Element> Parameters;
};

// IssuerAndSerialNumber: SEQUENCE { IssuerName any, SerialNumber INTEGER }.
// SerialNumber holds the INTEGER's content octets (any size).
struct issuerAndSerial {
  der::Element IssuerName;
  ByteView SerialNumber;
};

// A PKCS #7 SignerInfo. The optional attribute sets are empty when absent;
// their members are decoded on each walk.
struct signerInfo {
  int64_t Version = 0;
  issuerAndSerial IssuerAndSerialNumber;
  AlgorithmIdentifier DigestAlgorithm;
  AttributeList AuthenticatedAttributes;  // [0] IMPLICIT
  AlgorithmIdentifier DigestEncryptionAlgorithm;
  ByteView EncryptedDigest;                 // OCTET STRING content
  AttributeList UnauthenticatedAttributes;  // [1] IMPLICIT
};

// Decodes one SignerInfo SEQUENCE at the start of der; Version must be
// present, elements after the last member are ignored. *rest gets the octets
// after it. Fails on malformed DER or a wrong structure.
StatusOr<signerInfo> ParseSignerInfo(ByteView der, ByteView* rest);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNER_INFO_H_
