target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/trust/add.cc
  ${PROJECT_SOURCE_DIR}/src/trust/cli.cc
  ${PROJECT_SOURCE_DIR}/src/trust/conf.cc
  ${PROJECT_SOURCE_DIR}/src/trust/files.cc
  ${PROJECT_SOURCE_DIR}/src/trust/isolate.cc
  ${PROJECT_SOURCE_DIR}/src/trust/list.cc
  ${PROJECT_SOURCE_DIR}/src/trust/lock.cc
  ${PROJECT_SOURCE_DIR}/src/trust/name.cc
  ${PROJECT_SOURCE_DIR}/src/trust/paths.cc
  ${PROJECT_SOURCE_DIR}/src/trust/root.cc
  ${PROJECT_SOURCE_DIR}/src/trust/tls.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/trust/cli_test.cc
  ${PROJECT_SOURCE_DIR}/src/trust/conf_test.cc
  ${PROJECT_SOURCE_DIR}/src/trust/files_test.cc
  ${PROJECT_SOURCE_DIR}/src/trust/lock_test.cc
  ${PROJECT_SOURCE_DIR}/src/trust/name_test.cc
  ${PROJECT_SOURCE_DIR}/src/trust/root_test.cc
)
