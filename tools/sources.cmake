# Test support: keys, certificates and signatures for the tests and the local
# signing service.
add_library(tolvex_signkit STATIC
  ${PROJECT_SOURCE_DIR}/src/testkit/test_pki.cc
  ${PROJECT_SOURCE_DIR}/src/testkit/signfile_builder.cc
)
target_link_libraries(tolvex_signkit PUBLIC tolvex OpenSSL::Crypto)
target_link_libraries(tolvex_tests PRIVATE tolvex_signkit)
target_compile_definitions(tolvex_signkit PRIVATE
  TOLVEX_TEST_KEY_CACHE="${CMAKE_BINARY_DIR}/test-keys")
include(${PROJECT_SOURCE_DIR}/tools/sign_service/sources.cmake)
