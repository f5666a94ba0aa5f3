# The tolvex-iso-sign front end: run sequence, signing run, verification
# entry, configuration, paths, the line of the waits between the service's
# attempts and usage (its main is added by the top CMakeLists.txt).
tolvex_unit(sign
  SOURCES attempt_wait.cc config.cc options.cc paths.cc run.cc sign.cc
          usage.cc verify.cc
  DEPS base flags client
  PRIVATE_DEPS cert input isoverify protocol sha256
  LIBS yaml-cpp)
if(BUILD_TESTING)
  tolvex_unit_tests(sign
    SOURCES attempt_wait_test.cc config_test.cc paths_test.cc
            sign_messages_test.cc sign_test.cc usage_test.cc verify_test.cc
    DEPS signkit
    LIBS PkgConfig::HTTPLIB
    LABELS threads)
endif()
