# The local signing service: the signing server's request handler
# (tolvex_server: authentication, keys, signature files, audit) behind an
# HTTP front of its own that injects the faults tests need, with the demo
# PKI and its command line. A library for its tests and a thin executable.
# It never uses the client.
add_library(tolvex_sign_service_lib STATIC
  ${PROJECT_SOURCE_DIR}/tools/sign_service/demo_pki.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/faults.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/server.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_config.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_handler.cc
)
target_link_libraries(tolvex_sign_service_lib PUBLIC
  tolvex_base tolvex_isoverify tolvex_protocol tolvex_server tolvex_testkit
  PkgConfig::HTTPLIB
  yaml-cpp nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
set(TOLVEX_SIGN_SERVICE_SEES
    UNITS base isoverify protocol server testkit
    DIRS sign_service=${PROJECT_SOURCE_DIR}/tools/sign_service)
tolvex_sees(tolvex_sign_service_lib ${TOLVEX_SIGN_SERVICE_SEES})

add_executable(tolvex-sign-service
  ${PROJECT_SOURCE_DIR}/tools/sign_service/main.cc)
target_link_libraries(tolvex-sign-service PRIVATE tolvex_sign_service_lib)
tolvex_sees(tolvex-sign-service ${TOLVEX_SIGN_SERVICE_SEES})

add_executable(tolvex_sign_service_tests
  ${PROJECT_SOURCE_DIR}/tools/sign_service/server_test.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_config_test.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_handler_test.cc
)
target_link_libraries(tolvex_sign_service_tests PRIVATE
  tolvex_sign_service_lib GTest::gtest_main)
tolvex_sees(tolvex_sign_service_tests ${TOLVEX_SIGN_SERVICE_SEES})
gtest_discover_tests(tolvex_sign_service_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS sign_service)
