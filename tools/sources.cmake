# Test support: keys, certificates and signatures for the tests and the local
# signing service.
add_library(tolvex_signkit STATIC
  ${PROJECT_SOURCE_DIR}/tools/signkit/fixed_keys.cc
  ${PROJECT_SOURCE_DIR}/tools/signkit/test_pki.cc
)
target_include_directories(tolvex_signkit PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tolvex_signkit PUBLIC tolvex OpenSSL::Crypto)
target_link_libraries(tolvex_tests PRIVATE tolvex_signkit)
