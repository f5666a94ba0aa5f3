# Sources of this unit: target_sources(tolvex ...) and target_sources(tolvex_tests ...).
target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/isoverify/attributes.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/content.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/envelope.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/pkcs7_verify.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/signer_info.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/trust_message.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/verify_final.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/isoverify/attributes_test.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/envelope_test.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/pkcs7_verify_test.cc
  ${PROJECT_SOURCE_DIR}/src/isoverify/trust_message_test.cc
)
