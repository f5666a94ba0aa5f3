# File digests: the whole-file and chunk digest engine, its kernels, and its
# direct reads around the page cache.
tolvex_unit(sha256
  SOURCES blocks_avx2.cc blocks_avx512.cc cache_probe.cc digest_pass.cc
          direct_reader.cc direct_reads.cc hasher.cc multi_hasher.cc
          segment_pass.cc slot_pass.cc
  DEPS base
  PRIVATE_DEPS parallel
  LIBS OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(sha256
    SOURCES digest_pass_test.cc direct_reader_test.cc multi_hasher_test.cc
            sha256_test.cc
    LABELS threads)
endif()
