target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/protocol/request_json.cc
  ${PROJECT_SOURCE_DIR}/src/protocol/request_signing.cc
  ${PROJECT_SOURCE_DIR}/src/protocol/utf8.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/protocol/request_json_test.cc
  ${PROJECT_SOURCE_DIR}/src/protocol/request_signing_test.cc
)
