# The tolvex-iso-trust command (its main is added by the top
# CMakeLists.txt).
tolvex_unit(trust
  SOURCES add.cc cli.cc commands.cc conf.cc isolate.cc list.cc lock.cc name.cc
          paths.cc root.cc tls.cc
  DEPS base cert
  PRIVATE_DEPS flags)
if(BUILD_TESTING)
  tolvex_unit_tests(trust
    SOURCES cli_test.cc conf_test.cc lock_test.cc name_test.cc
            root_test.cc)
endif()
