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

# A libFuzzer target for the envelope decoder and the verification walk:
# configure with -DCMAKE_CXX_COMPILER=clang++ -DTOLVEX_ASAN=ON
# -DTOLVEX_FUZZ=ON and run build*/tolvex_envelope_fuzz.
option(TOLVEX_FUZZ "Build the libFuzzer targets (clang with TOLVEX_ASAN)" OFF)
if(TOLVEX_FUZZ)
  target_compile_options(tolvex PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(tolvex_envelope_fuzz
    ${PROJECT_SOURCE_DIR}/src/isoverify/envelope_fuzz.cc)
  target_compile_options(tolvex_envelope_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(tolvex_envelope_fuzz PRIVATE tolvex -fsanitize=fuzzer)
endif()
