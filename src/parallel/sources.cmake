# Parallel work: the worker pool and the processors the CPU quota allows.
tolvex_unit(parallel
  SOURCES cpu_limit.cc worker_pool.cc
  DEPS base
  LIBS Threads::Threads)
if(BUILD_TESTING)
  tolvex_unit_tests(parallel
    SOURCES cpu_limit_test.cc worker_pool_test.cc
    LABELS threads)
endif()
