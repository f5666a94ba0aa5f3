#ifndef TOLVEX_ISOVERIFY_OIDS_H_
#define TOLVEX_ISOVERIFY_OIDS_H_

#include <array>
#include <cstdint>

namespace tolvex::isoverify {

// Content octets of the object identifiers of the signature format.

// 1.2.840.113549.1.7.2, PKCS #7 signedData.
inline constexpr std::array<uint8_t, 9> oidSignedData = {
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// 1.2.840.113549.1.9.3, the contentType attribute.
inline constexpr std::array<uint8_t, 9> oidContentType = {
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
// 1.2.840.113549.1.9.4, the messageDigest attribute.
inline constexpr std::array<uint8_t, 9> oidMessageDigest = {
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
// 1.2.156.115230.10.9.1, the type of the signed content.
inline constexpr std::array<uint8_t, 9> oidSignContent = {
    0x2A, 0x81, 0x1C, 0x87, 0x84, 0x1E, 0x0A, 0x09, 0x01};
// 1.2.156.115230.10.1.3.1, the chunk signer attribute.
inline constexpr std::array<uint8_t, 10> oidChunkSigner = {
    0x2A, 0x81, 0x1C, 0x87, 0x84, 0x1E, 0x0A, 0x01, 0x03, 0x01};
// 1.2.156.115230.10.1.2.9, an attribute that is never tried as a nested
// signature.
inline constexpr std::array<uint8_t, 10> oidSkippedNested = {
    0x2A, 0x81, 0x1C, 0x87, 0x84, 0x1E, 0x0A, 0x01, 0x02, 0x09};
// 1.2.840.113549.1.9.16.2.14, id-aa-signatureTimeStampToken: an RFC 3161
// time-stamp token over the signature value of the signer info that holds it
// among its unsigned attributes.
inline constexpr std::array<uint8_t, 11> oidSignatureTimeStampToken = {
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};

// The algorithms of a signer info: its digest algorithm (SHA-256 with RSA,
// SM3 with SM2) and its signature algorithm.
// 2.16.840.1.101.3.4.2.1, SHA-256.
inline constexpr std::array<uint8_t, 9> kOidSha256 = {
    0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
// 1.2.156.10197.1.401, SM3.
inline constexpr std::array<uint8_t, 8> kOidSm3 = {0x2A, 0x81, 0x1C, 0xCF,
                                                   0x55, 0x01, 0x83, 0x11};
// 1.2.840.113549.1.1.1, rsaEncryption.
inline constexpr std::array<uint8_t, 9> kOidRsaEncryption = {
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// 1.2.156.10197.1.301.1, SM2 signing with SM3.
inline constexpr std::array<uint8_t, 9> kOidSm2WithSm3 = {
    0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x01};

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_OIDS_H_
