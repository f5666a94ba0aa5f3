# The digest benchmark executable that bench/run.sh times.
add_executable(tolvex_digest_bench ${PROJECT_SOURCE_DIR}/bench/digest_bench.cc)
target_link_libraries(tolvex_digest_bench PRIVATE tolvex)

# The signing client on hostile answers of the service (peak memory).
add_executable(tolvex_answer_bench ${PROJECT_SOURCE_DIR}/bench/answer_bench.cc)
target_link_libraries(tolvex_answer_bench PRIVATE tolvex PkgConfig::HTTPLIB)

# The hostile signature files and their verification, for bench/hostile.sh.
add_executable(tolvex_hostile_bench ${PROJECT_SOURCE_DIR}/bench/hostile_bench.cc)
target_link_libraries(tolvex_hostile_bench PRIVATE tolvex tolvex_signkit)

# The load generator of the signing server, for bench/server.sh.
add_executable(tolvex_server_load ${PROJECT_SOURCE_DIR}/bench/server_load.cc)
target_link_libraries(tolvex_server_load PRIVATE tolvex Threads::Threads)
