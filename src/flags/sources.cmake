target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/flags/flag_values.cc
  ${PROJECT_SOURCE_DIR}/src/flags/flags.cc
  ${PROJECT_SOURCE_DIR}/src/flags/listing.cc
  ${PROJECT_SOURCE_DIR}/src/flags/printable_table.cc
  ${PROJECT_SOURCE_DIR}/src/flags/quote.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/flags/flag_values_test.cc
  ${PROJECT_SOURCE_DIR}/src/flags/flags_test.cc
  ${PROJECT_SOURCE_DIR}/src/flags/listing_test.cc
  ${PROJECT_SOURCE_DIR}/src/flags/quote_test.cc
)
