# Test support: keys, certificates and signatures for the tests and the local
# signing service.
add_library(tolvex_signkit STATIC
  ${PROJECT_SOURCE_DIR}/tools/signkit/test_pki.cc
)
target_include_directories(tolvex_signkit PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tolvex_signkit PUBLIC tolvex OpenSSL::Crypto)
target_link_libraries(tolvex_tests PRIVATE tolvex_signkit)
target_compile_definitions(tolvex_signkit PRIVATE
  TOLVEX_TEST_KEY_CACHE="${CMAKE_BINARY_DIR}/test-keys")
target_sources(tolvex_signkit PRIVATE
  ${PROJECT_SOURCE_DIR}/tools/signkit/signfile_builder.cc
)
include(${PROJECT_SOURCE_DIR}/tools/sign_service/sources.cmake)
