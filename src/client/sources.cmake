# The signing service client: libcurl, retries, redirects, redaction and the
# answer's decoding.
tolvex_unit(client
  SOURCES header_list.cc http_client.cc redact.cc redirect.cc
          response_json.cc retry.cc sign.cc
  DEPS base protocol
  LIBS CURL::libcurl nlohmann_json::nlohmann_json)
if(BUILD_TESTING)
  tolvex_unit_tests(client
    SOURCES redact_test.cc redirect_test.cc response_json_test.cc
            retry_test.cc sign_test.cc
    LIBS PkgConfig::HTTPLIB
    LABELS threads)
endif()
