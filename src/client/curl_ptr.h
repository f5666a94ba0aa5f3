#ifndef TOLVEX_CLIENT_CURL_PTR_H_
#define TOLVEX_CLIENT_CURL_PTR_H_

#include <curl/curl.h>

#include <memory>

namespace tolvex::client {

// Owning pointers for libcurl objects, as base/ossl.h has them for
// OpenSSL's: logic never calls a libcurl cleanup function itself. (CURL is
// void in libcurl's header, so each kind has its own deleter.)
struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_CURL_PTR_H_
