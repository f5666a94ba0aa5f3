# Sources of this unit: target_sources(tolvex ...) and target_sources(tolvex_tests ...).
target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cmd/config.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/flag_values.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/flags.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/options.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/paths.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/printable_table.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/quote.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/run.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/sign.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/signature_file.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_add.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_cli.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_conf.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_files.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_isolate.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_list.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_name.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_paths.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_tls.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/usage.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/verify.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cmd/config_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/flag_values_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/flags_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/paths_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/quote_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/sign_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_cli_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_conf_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/trust_name_test.cc
  ${PROJECT_SOURCE_DIR}/src/cmd/usage_test.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cmd/verify_test.cc
)
