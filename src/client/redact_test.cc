#include "client/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::client {
namespace {

TEST(RedactTest, UrlPasswords) {
  const struct {
    std::string in, want;
    const char* why;
  } cases[] = {
      {"https://u:p@h:8443/x", "https://u:***@h:8443/x", "user and password"},
      {"https://u@h/x", "https://u@h/x", "a user alone stays"},
      {"https://u:@h", "https://u:***@h", "an empty password is still one"},
      {"http://u:p:q@h", "http://u:***@h", "the password runs to the @"},
      {"http://u:p@x@h/", "http://u:***@h/", "the last @ ends the user part"},
      {"http://h/p?q=a:b@c", "http://h/p?q=a:b@c", "@ after the authority"},
      {"http://h:80#u:p@f", "http://h:80#u:p@f", "@ in the fragment"},
      {"u:p@h:9/api", "u:***@h:9/api", "no scheme: still redacted"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.in), c.want) << c.why;
  }
}

TEST(RedactTest, UrlsInText) {
  EXPECT_EQ(RedactUrlsIn("Uses proxy env variable http_proxy == "
                         "'http://a:b@p:3128'\n"),
            "Uses proxy env variable http_proxy == 'http://a:***@p:3128'\n");
  EXPECT_EQ(RedactUrlsIn("x http://a:b@h/1 and https://c:d@k y"),
            "x http://a:***@h/1 and https://c:***@k y");
  EXPECT_EQ(RedactUrlsIn("no URL: a:b@c"), "no URL: a:b@c");
}

TEST(RedactTest, AuthorizationHeaders) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Authorization: Basic dTpw\r\n", "Authorization: Basic ***\r\n"},
      {"proxy-authorization: Basic dTpw\r\n",
       "proxy-authorization: Basic ***\r\n"},
      {"Authorization: tokenonly\n", "Authorization: ***\n"},
      {"Authorization: Bearer a b", "Authorization: Bearer ***"},
      {"X-Authorization-Hint: keep\r\n", "X-Authorization-Hint: keep\r\n"},
      {"POST /api HTTP/1.1\r\n", "POST /api HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactHeaderLine(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tolvex::client
