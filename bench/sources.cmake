# The digest benchmark executable that bench/run.sh times.
add_executable(tolvex_digest_bench ${PROJECT_SOURCE_DIR}/bench/digest_bench.cc)
target_link_libraries(tolvex_digest_bench PRIVATE tolvex_sha256)
tolvex_sees(tolvex_digest_bench UNITS sha256)

# The signing client on hostile answers of the service (peak memory).
add_executable(tolvex_answer_bench ${PROJECT_SOURCE_DIR}/bench/answer_bench.cc)
target_link_libraries(tolvex_answer_bench PRIVATE tolvex_client
                      PkgConfig::HTTPLIB)
tolvex_sees(tolvex_answer_bench UNITS client)

# The hostile signature files and their verification, for bench/hostile.sh.
add_executable(tolvex_hostile_bench ${PROJECT_SOURCE_DIR}/bench/hostile_bench.cc)
target_link_libraries(tolvex_hostile_bench PRIVATE tolvex_input
                      tolvex_isoverify tolvex_testkit tolvex_signkit)
tolvex_sees(tolvex_hostile_bench UNITS input isoverify testkit signkit)

# Trusted roots in bulk for bench/trust.sh, and the tool built to trust the
# directory that bench/trust.sh points at them (a link inside the build tree).
add_executable(tolvex_trust_bench ${PROJECT_SOURCE_DIR}/bench/trust_bench.cc)
target_link_libraries(tolvex_trust_bench PRIVATE tolvex_testkit)
tolvex_sees(tolvex_trust_bench UNITS testkit)
tolvex_program(tolvex-iso-sign-bench UNIT sign SOURCES main.cc)
target_compile_definitions(tolvex-iso-sign-bench PRIVATE
                           TOLVEX_TRUST_DIR_VALUE="${CMAKE_BINARY_DIR}/bench-trust/")
set_target_properties(tolvex-iso-sign-bench PROPERTIES
                      OUTPUT_NAME tolvex-iso-sign
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# The load generator of the signing server, for bench/server.sh: requests
# made and signed as the client makes them.
add_executable(tolvex_server_load ${PROJECT_SOURCE_DIR}/bench/server_load.cc)
target_link_libraries(tolvex_server_load PRIVATE tolvex_protocol
                      Threads::Threads)
tolvex_sees(tolvex_server_load UNITS protocol)
