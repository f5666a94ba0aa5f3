#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::client {
namespace {

constexpr char kHost[] = "it leaves the signing service's host";
constexpr char kPort[] = "it leaves the signing service's port";
constexpr char kHttps[] = "it leaves https";
constexpr char kScheme[] = "only http and https URLs are followed";

TEST(RedirectRefusalTest, OnlyTheServicesOwnHostAndPort) {
  const struct {
    const char* from;
    const char* to;
    const char* refusal;  // "": followed
  } cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/moved/a", ""},
      {"http://Sign.Example/a", "http://sign.example:80/b", ""},
      {"https://sign.example/a", "https://SIGN.example:443/b", ""},
      {"http://sign.example/a", "https://sign.example/a", ""},
      {"http://sign.example:8080/a", "https://sign.example:8443/a", ""},
      {"http://sign.example/a", "http://user:pw@sign.example/a", ""},
      {"http://[::1]:9/a", "http://[::1]:9/b", ""},
      {"http://127.0.0.1:8080/a", "http://127.0.0.2:8080/a", kHost},
      {"http://sign.example/a", "http://sign.example.evil/a", kHost},
      {"http://sign.example/a", "https://other.example/a", kHost},
      {"http://127.0.0.1/a", "http://localhost/a", kHost},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", kPort},
      {"http://sign.example/a", "http://sign.example:8080/a", kPort},
      {"https://sign.example/a", "https://sign.example:8443/a", kPort},
      {"https://sign.example/a", "http://sign.example/a", kHttps},
      {"https://sign.example:8443/a", "http://sign.example:8443/a", kHttps},
      {"http://sign.example/a", "ftp://sign.example/a", kScheme},
      {"http://sign.example/a", "file:///etc/passwd", kScheme},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedirectRefusal(c.from, c.to), c.refusal)
        << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace tolvex::client
