target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cert/cert_info.cc
  ${PROJECT_SOURCE_DIR}/src/cert/certificate.cc
  ${PROJECT_SOURCE_DIR}/src/cert/chain.cc
  ${PROJECT_SOURCE_DIR}/src/cert/issued_by.cc
  ${PROJECT_SOURCE_DIR}/src/cert/trust_store.cc
)
