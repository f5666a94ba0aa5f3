# Test support (built with BUILD_TESTING only): the test PKI and the helpers
# that several units' tests share. It uses base alone, so that every unit's
# test support may stand on it.
tolvex_unit(testkit
  SOURCES test_pki.cc
  DEPS base
  LIBS OpenSSL::Crypto)
target_compile_definitions(tolvex_testkit PRIVATE
  TOLVEX_TEST_KEY_CACHE="${CMAKE_BINARY_DIR}/test-keys")
