# The signing server: a library of its own and the program. The server
# needs neither libcurl nor the client's HTTP code.
add_library(tolvex_server STATIC
  ${PROJECT_SOURCE_DIR}/src/server/audit_log.cc
  ${PROJECT_SOURCE_DIR}/src/server/body_scan.cc
  ${PROJECT_SOURCE_DIR}/src/server/connection.cc
  ${PROJECT_SOURCE_DIR}/src/server/file_key.cc
  ${PROJECT_SOURCE_DIR}/src/server/http_server.cc
  ${PROJECT_SOURCE_DIR}/src/server/keyring.cc
  ${PROJECT_SOURCE_DIR}/src/server/log.cc
  ${PROJECT_SOURCE_DIR}/src/server/metrics.cc
  ${PROJECT_SOURCE_DIR}/src/server/pkcs11_key.cc
  ${PROJECT_SOURCE_DIR}/src/server/rate_limiter.cc
  ${PROJECT_SOURCE_DIR}/src/server/replay_cache.cc
  ${PROJECT_SOURCE_DIR}/src/server/request_auth.cc
  ${PROJECT_SOURCE_DIR}/src/server/server_config.cc
  ${PROJECT_SOURCE_DIR}/src/server/sign_handler.cc
  ${PROJECT_SOURCE_DIR}/src/server/signature_file.cc
)
# cpp-httplib and p11-kit's Cryptoki header are needed by the product, with
# or without the tests; the test build finds cpp-httplib under another name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOLVEX_SERVER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_path(TOLVEX_PKCS11_INCLUDE p11-kit-1/p11-kit/pkcs11.h REQUIRED)
target_include_directories(tolvex_server PUBLIC ${TOLVEX_PKCS11_INCLUDE})
target_link_libraries(tolvex_server PUBLIC tolvex PkgConfig::TOLVEX_SERVER_HTTPLIB
                      yaml-cpp nlohmann_json::nlohmann_json OpenSSL::SSL
                      OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})

add_executable(tolvex-sign-server ${PROJECT_SOURCE_DIR}/src/server/main.cc)
target_link_libraries(tolvex-sign-server PRIVATE tolvex_server)
# Only the libraries it calls: tolvex carries libcurl for the client.
target_link_options(tolvex-sign-server PRIVATE -Wl,--as-needed)

if(BUILD_TESTING)
  # Unit tests of the server and its end-to-end tests against the program,
  # in a binary of their own.
  add_executable(tolvex_server_tests
    ${PROJECT_SOURCE_DIR}/src/server/audit_log_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/body_scan_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/http_server_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/pkcs11_key_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/server_config_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/sign_handler_test.cc
    ${PROJECT_SOURCE_DIR}/src/server/signature_file_test.cc
  )
  target_link_libraries(tolvex_server_tests PRIVATE tolvex_server tolvex_signkit
                        GTest::gtest_main)
  gtest_discover_tests(tolvex_server_tests DISCOVERY_TIMEOUT 60)
endif()
