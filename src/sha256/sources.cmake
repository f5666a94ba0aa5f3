# Sources of this unit: target_sources(tolvex ...) and target_sources(tolvex_tests ...).
target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/sha256/blocks_avx2.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/blocks_avx512.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/digest_pass.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/do_sha256.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/hasher.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/multi_hasher.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/sha256/digest_pass_test.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/do_sha256_test.cc
  ${PROJECT_SOURCE_DIR}/src/sha256/multi_hasher_test.cc
)
