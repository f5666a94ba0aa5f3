# The local signing service: a library for its tests and a thin executable.
add_library(tolvex_sign_service_lib STATIC
  ${PROJECT_SOURCE_DIR}/tools/sign_service/demo_pki.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/faults.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/server.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_config.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/sign_handler.cc
)
target_include_directories(tolvex_sign_service_lib PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tolvex_sign_service_lib PUBLIC
  tolvex tolvex_signkit PkgConfig::HTTPLIB yaml-cpp OpenSSL::SSL
  OpenSSL::Crypto Threads::Threads)

add_executable(tolvex-sign-service
  ${PROJECT_SOURCE_DIR}/tools/sign_service/main.cc)
target_link_libraries(tolvex-sign-service PRIVATE tolvex_sign_service_lib)

target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tools/sign_service/server_test.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/service_config_test.cc
  ${PROJECT_SOURCE_DIR}/tools/sign_service/sign_handler_test.cc
)
target_link_libraries(tolvex_tests PRIVATE tolvex_sign_service_lib)
