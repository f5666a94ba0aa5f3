# The tolvex-iso-sign front end: run sequence, signing run, verification
# entry, input files, configuration, paths, progress and usage (its main is
# added by the top CMakeLists.txt).
tolvex_unit(sign
  SOURCES config.cc input_file.cc options.cc paths.cc progress.cc run.cc
          sign.cc usage.cc verify.cc
  DEPS base flags sha256 client
  PRIVATE_DEPS cert isoverify protocol
  LIBS yaml-cpp)
if(BUILD_TESTING)
  tolvex_unit_tests(sign
    SOURCES config_test.cc input_file_test.cc paths_test.cc progress_test.cc
            sign_messages_test.cc sign_test.cc usage_test.cc verify_test.cc
    LIBS PkgConfig::HTTPLIB
    LABELS threads)
endif()
