# Sources of this unit: target_sources(tolvex ...) and target_sources(tolvex_tests ...).
target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/client/header_list.cc
  ${PROJECT_SOURCE_DIR}/src/client/http_client.cc
  ${PROJECT_SOURCE_DIR}/src/client/redact.cc
  ${PROJECT_SOURCE_DIR}/src/client/redirect.cc
  ${PROJECT_SOURCE_DIR}/src/client/response_json.cc
  ${PROJECT_SOURCE_DIR}/src/client/retry.cc
  ${PROJECT_SOURCE_DIR}/src/client/sign.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/client/redact_test.cc
  ${PROJECT_SOURCE_DIR}/src/client/redirect_test.cc
  ${PROJECT_SOURCE_DIR}/src/client/response_json_test.cc
  ${PROJECT_SOURCE_DIR}/src/client/retry_test.cc
  ${PROJECT_SOURCE_DIR}/src/client/sign_test.cc
)
target_link_libraries(tolvex_tests PRIVATE PkgConfig::HTTPLIB)
