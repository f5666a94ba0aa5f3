#ifndef TOLVEX_TOOLS_SIGN_SERVICE_FAULTS_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_FAULTS_H_

#include <optional>
#include <string_view>

// Misbehaviours the service can be told to show, so that tests can see how
// the tool copes with a broken or unusual signing service.
namespace tolvex::signservice {

enum class Fault {
  kNone,
  kRefuse,         // picks a port but never listens on it
  kSlow,           // answers normally after a delay
  kHttp500,        // HTTP 500 with {"code":500,"message":"internal error"}
  kHtml,           // an HTML error page
  kEmpty,          // HTTP 200 with an empty body
  kAlreadySigned,  // code 1 with the service's "already signed" message
  kLineBreaks,     // sign_data in 64-column lines ending in "\r\n"
  kBadBase64,      // sign_data with a character outside base64
  kRedirect,       // 307 to the same path under "/moved", which answers
  kGzip,           // the answer gzip-encoded
  kEmptyJson,      // HTTP 200 with the body {}
  kNulBytes,       // sign_data of three NUL bytes
  kPlainText,      // sign_data of a line of text
  kOtherDigest,    // a valid signature file over other digests
};

// The fault of a command-line name ("refuse", "slow", "http500", "html",
// "empty", "already-signed", "linebreaks", "badbase64", "redirect", "gzip",
// "emptyjson", "nul-bytes", "plain-text", "other-digest"); nullopt for an
// unknown name.
std::optional<Fault> ParseFault(std::string_view name);

// The names ParseFault accepts, separated by "|", for the usage text.
std::string_view FaultNames();

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_FAULTS_H_
