#ifndef TOLVEX_CLIENT_REDIRECT_H_
#define TOLVEX_CLIENT_REDIRECT_H_

#include <string>

// Where a redirect of the signing request may lead.
namespace tolvex::client {

// Why the request sent to the absolute URL from must not follow a redirect
// to the absolute URL to, or "" when it may: to must name the same host
// (letter case aside) and, with the same scheme, the same port; from http
// to https the port may change. So the request, its headers and its body
// never reach another host, and never leave https. Any thread may call it.
std::string RedirectRefusal(const std::string& from, const std::string& to);

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_REDIRECT_H_
