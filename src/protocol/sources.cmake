# The signing protocol that the client and a service share: the records,
# the request signature and the request JSON.
tolvex_unit(protocol
  SOURCES request_json.cc request_signing.cc
  DEPS base)
if(BUILD_TESTING)
  tolvex_unit_tests(protocol
    SOURCES request_json_test.cc request_signing_test.cc)
endif()
