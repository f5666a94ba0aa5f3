# Test support (built with BUILD_TESTING only): the test PKI, the
# signature-file builder and the helpers that several units' tests share.
# Its headers include base only. A valid signature file is the one the
# signing server makes: the builder signs and builds it with the writer of
# isoverify that the server answers with, and keeps its own encoders for the
# malformed variants.
tolvex_unit(testkit
  SOURCES signfile_builder.cc test_pki.cc
  DEPS base
  PRIVATE_DEPS sha256 isoverify
  LIBS OpenSSL::Crypto)
target_compile_definitions(tolvex_testkit PRIVATE
  TOLVEX_TEST_KEY_CACHE="${CMAKE_BINARY_DIR}/test-keys")
