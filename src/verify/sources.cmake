# The tolvex-iso-verify front end: its command line, the verdicts and their
# JSON, signed checksum lists, the signature-file inspection (its main is
# added by the top CMakeLists.txt). tolvex-iso-sign's command line runs the
# sign unit's run sequence, and the files are opened, hashed and shown
# progress with that unit's code, so that both programs verify alike.
tolvex_unit(verify
  SOURCES args.cc check.cc manifest.cc run.cc show.cc verdict.cc
  DEPS base cert
  PRIVATE_DEPS isoverify sha256 sign
  LIBS nlohmann_json::nlohmann_json)
if(BUILD_TESTING)
  tolvex_unit_tests(verify
    SOURCES args_test.cc manifest_test.cc show_test.cc verdict_test.cc)
endif()
