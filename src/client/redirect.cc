#include "client/redirect.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "client/curl_ptr.h"

namespace tolvex::client {
namespace {

struct Place {
  std::string scheme, host, port;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// One part of u, or "" when it has none.
std::string Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* part = nullptr;
  if (curl_url_get(u, what, &part, flags) != CURLUE_OK) return "";
  std::string out = part;
  curl_free(part);
  return out;
}

// The scheme, host and port (the scheme's default when none is written) of
// url; nullopt when it does not parse.
std::optional<Place> PlaceOf(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Place{Lower(Part(u.get(), CURLUPART_SCHEME)),
               Lower(Part(u.get(), CURLUPART_HOST)),
               Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace

std::string RedirectRefusal(const std::string& from, const std::string& to) {
  std::optional<Place> a = PlaceOf(from);
  std::optional<Place> b = PlaceOf(to);
  if (!a || !b || (b->scheme != "http" && b->scheme != "https")) {
    return "only http and https URLs are followed";
  }
  if (a->host.empty() || a->host != b->host) {
    return "it leaves the signing service's host";
  }
  if (a->scheme == "https" && b->scheme == "http") return "it leaves https";
  if (a->scheme == b->scheme && a->port != b->port) {
    return "it leaves the signing service's port";
  }
  return "";
}

}  // namespace tolvex::client
