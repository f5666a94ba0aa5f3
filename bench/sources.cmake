# The digest benchmark executable that bench/run.sh times.
add_executable(tolvex_digest_bench ${PROJECT_SOURCE_DIR}/bench/digest_bench.cc)
target_link_libraries(tolvex_digest_bench PRIVATE tolvex)

# The hostile signature files and their verification, for bench/hostile.sh.
add_executable(tolvex_hostile_bench ${PROJECT_SOURCE_DIR}/bench/hostile_bench.cc)
target_link_libraries(tolvex_hostile_bench PRIVATE tolvex tolvex_signkit)
