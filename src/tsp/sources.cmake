# RFC 3161 time-stamping: requests, the check of a token against trusted
# roots at its own time, and an authority of our own that answers requests.
tolvex_unit(tsp
  SOURCES clock.cc gen_time.cc issuer.cc request.cc signed_token.cc token.cc
  DEPS base
  LIBS OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(tsp
    SOURCES clock_test.cc gen_time_test.cc issuer_test.cc request_test.cc
            token_test.cc)
endif()
