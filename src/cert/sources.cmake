target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cert/cert_info.cc
  ${PROJECT_SOURCE_DIR}/src/cert/cert_text.cc
  ${PROJECT_SOURCE_DIR}/src/cert/certificate.cc
  ${PROJECT_SOURCE_DIR}/src/cert/chain.cc
  ${PROJECT_SOURCE_DIR}/src/cert/issued_by.cc
  ${PROJECT_SOURCE_DIR}/src/cert/trust_dir.cc
  ${PROJECT_SOURCE_DIR}/src/cert/trust_store.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cert/cert_info_test.cc
  ${PROJECT_SOURCE_DIR}/src/cert/cert_text_test.cc
  ${PROJECT_SOURCE_DIR}/src/cert/certificate_test.cc
  ${PROJECT_SOURCE_DIR}/src/cert/chain_test.cc
  ${PROJECT_SOURCE_DIR}/src/cert/trust_dir_test.cc
  ${PROJECT_SOURCE_DIR}/src/cert/trust_store_test.cc
)
