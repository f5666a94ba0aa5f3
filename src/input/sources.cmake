# Input files of signing and verification: opening and sizing them, their
# digests and the check that they did not change meanwhile, the bounded reads
# of the configuration and signature files, and the progress line drawn
# while a file is hashed.
tolvex_unit(input
  SOURCES input_file.cc progress.cc
  DEPS base sha256)
if(BUILD_TESTING)
  tolvex_unit_tests(input
    SOURCES input_file_test.cc progress_test.cc
    LABELS threads)
endif()
