/*
 * The fixed failure messages of a time-stamp token check, one compile-time string_view per reason,
 * so a returned message can be compared whole against the constant for its reason.
 */
#ifndef TOLVEX_TSP_MESSAGES_H_
#define TOLVEX_TSP_MESSAGES_H_

#include <string_view>

// The fixed messages of a time-stamp token's check, one per reason; callers
// and tests compare them whole.
namespace tolvex::tsp::msg {

// Returned before any parsing when the input is longer than kMaxTokenSize.
inline constexpr std::string_view kTooLarge = "time-stamp token: too large";
// Shared by several failures: input that is neither a token nor a response, an unreadable status,
// a TSTInfo version other than 1, a signer count other than one, and token octets that cannot be
// cut out.
inline constexpr std::string_view kMalformed = "time-stamp token: malformed";
// Used for any response status other than granted or granted-with-modifications, even when a token
// is present.
inline constexpr std::string_view kRefused =
    "time-stamp token: the authority refused the request";
inline constexpr std::string_view kNoToken =
    "time-stamp token: the response holds no token";
inline constexpr std::string_view kBadTime = "time-stamp token: malformed time";
inline constexpr std::string_view kBadAccuracy =
    "time-stamp token: malformed accuracy";
inline constexpr std::string_view kImprintAlgorithm =
    "time-stamp token: message imprint is not sha-256";
inline constexpr std::string_view kImprintMismatch =
    "time-stamp token: message imprint does not match";
// Also used when the caller expects a nonce and the token carries none.
inline constexpr std::string_view kNonceMismatch =
    "time-stamp token: nonce does not match";
inline constexpr std::string_view kNoSigner =
    "time-stamp token: signer certificate not found";
inline constexpr std::string_view kNotTimeStamping =
    "time-stamp token: signer certificate is not for time-stamping";
// The usage is present and lists time-stamping alone, but the extension is not marked critical.
inline constexpr std::string_view kUsageNotCritical =
    "time-stamp token: time-stamping usage is not critical";
// Chosen for chain errors about finding or trusting an issuer; expired or not-yet-valid
// certificates get kNotValidAtTime, and other chain errors get kChain.
inline constexpr std::string_view kUntrusted =
    "time-stamp token: signer not trusted";
inline constexpr std::string_view kNotValidAtTime =
    "time-stamp token: certificate not valid at the time-stamp's time";
inline constexpr std::string_view kChain =
    "time-stamp token: certificate chain does not verify";
inline constexpr std::string_view kSignature =
    "time-stamp token: signature does not verify";

}  // namespace tolvex::tsp::msg

#endif  // TOLVEX_TSP_MESSAGES_H_
