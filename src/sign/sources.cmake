target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/sign/config.cc
  ${PROJECT_SOURCE_DIR}/src/sign/input_file.cc
  ${PROJECT_SOURCE_DIR}/src/sign/options.cc
  ${PROJECT_SOURCE_DIR}/src/sign/paths.cc
  ${PROJECT_SOURCE_DIR}/src/sign/progress.cc
  ${PROJECT_SOURCE_DIR}/src/sign/run.cc
  ${PROJECT_SOURCE_DIR}/src/sign/sign.cc
  ${PROJECT_SOURCE_DIR}/src/sign/usage.cc
  ${PROJECT_SOURCE_DIR}/src/sign/verify.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/sign/config_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/input_file_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/paths_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/progress_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/sign_messages_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/sign_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/usage_test.cc
  ${PROJECT_SOURCE_DIR}/src/sign/verify_test.cc
)
