# The option parser, its values, quoting and the option listing.
tolvex_unit(flags
  SOURCES flag_values.cc flags.cc listing.cc printable_table.cc quote.cc
  DEPS base)
if(BUILD_TESTING)
  tolvex_unit_tests(flags
    SOURCES flag_values_test.cc flags_test.cc listing_test.cc quote_test.cc)
endif()
