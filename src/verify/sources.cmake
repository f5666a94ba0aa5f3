# The tolvex-iso-verify front end: its command line, the verdicts and their
# JSON, signed checksum lists, the signature-file inspection (its main is
# added by the top CMakeLists.txt). The files are opened, hashed and shown
# progress with the input unit, as tolvex-iso-sign's verification does;
# tolvex-iso-sign's command line runs the sign unit's run sequence.
tolvex_unit(verify
  SOURCES args.cc check.cc manifest.cc run.cc show.cc time_stamp.cc
          verdict.cc
  DEPS base cert
  PRIVATE_DEPS input isoverify sha256 sign tsp
  LIBS nlohmann_json::nlohmann_json OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(verify
    SOURCES args_test.cc check_test.cc manifest_test.cc show_test.cc
            time_stamp_test.cc verdict_test.cc
    DEPS signkit)
endif()
