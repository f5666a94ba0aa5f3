# End-to-end tests: run the built executable (the one that trusts the build
# tree's trust directory) and check its exact output, exit status and files.
add_executable(tolvex_e2e_tests
  ${PROJECT_SOURCE_DIR}/tests/e2e/expected_output.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/run_tool.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/cli_e2e_test.cc
)
target_link_libraries(tolvex_e2e_tests PRIVATE tolvex_testkit tolvex_signkit
                      tolvex_base GTest::gtest_main)
# The exact texts of the front end's test support, the test PKI and the
# signature-file builder.
tolvex_sees(tolvex_e2e_tests UNITS base testkit signkit sign)
target_compile_definitions(tolvex_e2e_tests PRIVATE
  TOLVEX_TOOL_PATH="$<TARGET_FILE:tolvex-iso-sign-local>"
  TOLVEX_TEST_TRUST_DIR="${TOLVEX_LOCAL_TRUST_DIR}")
add_dependencies(tolvex_e2e_tests tolvex-iso-sign-local)
# The trusted directory and the time-stamp roots' directory beside it
# ("tsa/" in its parent, cert::TsaDirBeside) exist from the start, so that
# tests which publish roots into them and take them back leave them as they
# found them.
file(MAKE_DIRECTORY ${TOLVEX_LOCAL_TRUST_DIR})
# (The directory of ".../trust/" is its parent: the last slash is cut.)
get_filename_component(tolvex_local_trust_parent "${TOLVEX_LOCAL_TRUST_DIR}"
                       DIRECTORY)
file(MAKE_DIRECTORY ${tolvex_local_trust_parent}/tsa)
# Tests named *WithoutKernelLinkProtection set fs.protected_symlinks for a
# while, as some unit tests do: one at a time.
gtest_discover_tests(tolvex_e2e_tests DISCOVERY_TIMEOUT 60
                     TEST_FILTER "-*WithoutKernelLinkProtection"
                     PROPERTIES LABELS e2e)
gtest_discover_tests(tolvex_e2e_tests DISCOVERY_TIMEOUT 60
                     TEST_FILTER "*WithoutKernelLinkProtection"
                     TEST_LIST tolvex_e2e_link_protection_tests
                     PROPERTIES RESOURCE_LOCK protected_symlinks LABELS e2e)

# Signing end-to-end tests: the tool against the local signing service.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/background_server.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/service_process.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/sign_e2e_test.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/signing_pki.cc
)
target_compile_definitions(tolvex_e2e_tests PRIVATE
  TOLVEX_SERVICE_PATH="$<TARGET_FILE:tolvex-sign-service>")
add_dependencies(tolvex_e2e_tests tolvex-sign-service)

# Verification end-to-end tests: signature files from the signature-file
# builder under roots that each test process publishes itself.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/published_signers.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/verify_e2e_test.cc
)

# tolvex-iso-verify: verdicts, JSON, --show, checksum lists, and the old
# command line against tolvex-iso-sign's.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/verify_program_e2e_test.cc
)
target_link_libraries(tolvex_e2e_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(tolvex_e2e_tests PRIVATE
  TOLVEX_VERIFY_TOOL_PATH="$<TARGET_FILE:tolvex-iso-verify-local>")
add_dependencies(tolvex_e2e_tests tolvex-iso-verify-local)

# Hostile and unusual files: the signature path, -f, -s and --conf.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/hostile_files_e2e_test.cc
)

# The trust command inside temporary roots, with Debian's
# update-ca-certificates when it is installed.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/trust_e2e_test.cc
)
target_compile_definitions(tolvex_e2e_tests PRIVATE
  TOLVEX_TRUST_TOOL_PATH="$<TARGET_FILE:tolvex-iso-trust>"
  TOLVEX_RELEASE_TRUST_DIR="${TOLVEX_TRUST_DIR}")
add_dependencies(tolvex_e2e_tests tolvex-iso-trust)

# Progress end-to-end tests: the tool with its output on a pseudo-terminal.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/terminal.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/progress_e2e_test.cc
)
target_link_libraries(tolvex_e2e_tests PRIVATE util)

# The signing server tolvex-sign-server: the tool's signing runs against
# it, its reload, stop, configuration check and audit check; and two nodes
# on one SoftHSM2 token behind nginx, which the signing client reaches over
# HTTPS and whose answers the verification checks (the server's SoftHSM2
# test support).
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/server_process.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/server_e2e_test.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/nginx_e2e_test.cc
)
# What a retry gets: the tool through a test proxy that loses the first
# answer after the server signed, requests sent again after a 429 and
# after the window, and one client's flood beside another's request.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/cutting_proxy.cc
  ${PROJECT_SOURCE_DIR}/tests/e2e/server_repeat_e2e_test.cc
)
target_link_libraries(tolvex_e2e_tests PRIVATE tolvex_client tolvex_isoverify)
tolvex_sees(tolvex_e2e_tests UNITS client isoverify server)
target_compile_definitions(tolvex_e2e_tests PRIVATE
  TOLVEX_SIGN_SERVER_PATH="$<TARGET_FILE:tolvex-sign-server>")
add_dependencies(tolvex_e2e_tests tolvex-sign-server)

# The server with its repeat store in a redis-server of the test's own
# (the server's Redis test support): ready, not ready while the store is
# down, ready again once it is back.
target_sources(tolvex_e2e_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/e2e/shared_store_e2e_test.cc
)
