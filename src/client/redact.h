#ifndef TOLVEX_CLIENT_REDACT_H_
#define TOLVEX_CLIENT_REDACT_H_

#include <string>
#include <string_view>

// Credentials kept out of everything the client prints.
namespace tolvex::client {

// url with the password of its user information replaced by "***", as in
// "https://user:***@host/path"; the user name stays. A URL without a
// password is returned unchanged. The authority is taken after "://" when
// there is one, else from the start, so a base URL written without its
// scheme is covered too.
std::string RedactUrl(std::string_view url);

// text with every URL in it redacted as by RedactUrl; for libcurl's notes,
// which quote proxy URLs from the environment.
std::string RedactUrlsIn(std::string_view text);

// The header line "Name: value" with the value of an Authorization or
// Proxy-Authorization header reduced to its scheme and "***"; other lines
// are returned unchanged.
std::string RedactHeaderLine(std::string_view line);

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_REDACT_H_
