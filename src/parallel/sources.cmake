target_sources(tolvex PRIVATE
  ${PROJECT_SOURCE_DIR}/src/parallel/cpu_limit.cc
  ${PROJECT_SOURCE_DIR}/src/parallel/worker_pool.cc
)
target_sources(tolvex_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/parallel/cpu_limit_test.cc
  ${PROJECT_SOURCE_DIR}/src/parallel/worker_pool_test.cc
)
