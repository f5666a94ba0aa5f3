target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/base/base64.cc
  ${PROJECT_SOURCE_DIR}/src/base/der.cc
  ${PROJECT_SOURCE_DIR}/src/base/file.cc
  ${PROJECT_SOURCE_DIR}/src/base/page_buffer.cc
  ${PROJECT_SOURCE_DIR}/src/base/pem.cc
  ${PROJECT_SOURCE_DIR}/src/base/print.cc
  ${PROJECT_SOURCE_DIR}/src/base/replace_file.cc
  ${PROJECT_SOURCE_DIR}/src/base/sm2.cc
  ${PROJECT_SOURCE_DIR}/src/base/sm3.cc
  ${PROJECT_SOURCE_DIR}/src/base/status_line.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/base/base64_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/der_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/page_buffer_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/pem_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/print_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/replace_file_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/sm2_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/status_line_test.cc
  ${PROJECT_SOURCE_DIR}/src/base/status_test.cc
)
