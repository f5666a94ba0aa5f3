#ifndef TOLVEX_CLIENT_RECORDS_H_
#define TOLVEX_CLIENT_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The plain records of the signing service client.
namespace tolvex::client {

// Settings of the client, owned by the caller.
struct Config {
  std::string Host;    // base URL: scheme, host, port, optional path prefix
  int Retry = 0;       // further attempts after a failed first one
  int ReqTimeout = 0;  // milliseconds per attempt; 0 means 5000
  bool Debug = false;  // dump every request and answer to standard error
  std::string AppID;
  std::string Secret;  // only ever used inside the request signature
};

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

// Request headers: name to its list of values.
using Header = std::map<std::string, std::vector<std::string>>;

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_RECORDS_H_
