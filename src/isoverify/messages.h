#ifndef TOLVEX_ISOVERIFY_MESSAGES_H_
#define TOLVEX_ISOVERIFY_MESSAGES_H_

namespace tolvex::isoverify {

// The messages of a failed signature verification.
inline constexpr char kMsgSignInfo[] =
    "[ERR] pkcs#7: failed to parse the sign info";
inline constexpr char kMsgSignCertificate[] =
    "[ERR] pkcs#7: failed to parse the sign certificate";
inline constexpr char kMsgContentInfo[] =
    "[ERR] pkcs#7: failed to parse the content info";
inline constexpr char kMsgSignDescription[] =
    "[ERR] pkcs#7: failed to parse the sign description";
inline constexpr char kMsgCodeDigest[] =
    "[ERR] pkcs#7: failed to compare code digest";
// The beginning of the message for an untrusted signer; trust_message.h
// gives the whole of it.
inline constexpr char kMsgNotTrusted[] =
    "[ERR] pkcs#7: the sign certificate is not trusted";
inline constexpr char kMsgTooManyNested[] =
    "[ERR] pkcs#7: too many nested signatures";
inline constexpr char kMsgAttrValue[] = "failed to attr.Value.Bytes is parse";
inline constexpr char kMsgSignatureDifferent[] = "compare Signature different";
inline constexpr char kMsgUnsupportedAlgorithm[] =
    "unsupported encryption algorithm";
inline constexpr char kMsgRsaFailed[] = "RSA 签名验证失败";
inline constexpr char kMsgSm2Failed[] = "SM2 签名验证失败";

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_MESSAGES_H_
