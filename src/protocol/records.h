#ifndef TOLVEX_PROTOCOL_RECORDS_H_
#define TOLVEX_PROTOCOL_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>

// The records of the signing protocol that both ends of an exchange read:
// the request body and the answer body.
namespace tolvex::protocol {

// The JSON request body, members in the order of the JSON text.
struct PKCS7Req {
  std::string PackageInfo;  // "package_info"
  std::string TrustPid;     // "trust_pid"
  std::string CertNumber;   // "cert_number"
  std::string Data;         // "data": base64 of the whole-file digest
  std::string ChunkData;    // "chunk_data": base64 of the chunk digest or ""
  std::string P7Sign;       // "p7_sign"
  int64_t TsaType = 0;      // "tsa_type"
};

// The JSON answer body.
struct PKCS7RespData {
  std::string SignData;  // "sign_data": base64 of the signature file
};
struct PKCS7Resp {
  int64_t Code = 0;     // "code": 0 on success
  std::string Message;  // "message"
  PKCS7RespData Data;   // "data"
};

// What an answer's message holds (as a part of it) when the service refuses
// to sign content it has signed before.
inline constexpr std::string_view alreadySignedMarker =
    "Here a same certificate present or p7 is wrong";

}  // namespace tolvex::protocol

#endif  // TOLVEX_PROTOCOL_RECORDS_H_
