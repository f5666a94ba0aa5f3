# Shared helpers: Status, bytes, DER, PEM, base64, SM2/SM3, UTF-8, JSON
# strings, printing, the status line, page buffers, OpenSSL owning pointers
# and all file I/O.
tolvex_unit(base
  SOURCES base64.cc der.cc file.cc json_string.cc page_buffer.cc pem.cc
          print.cc replace_file.cc sm2.cc sm3.cc status_line.cc utf8.cc
  LIBS OpenSSL::Crypto Threads::Threads)
if(BUILD_TESTING)
  tolvex_unit_tests(base
    SOURCES base64_test.cc der_test.cc file_test.cc json_string_test.cc
            page_buffer_test.cc pem_test.cc print_test.cc replace_file_test.cc sm2_test.cc
            status_line_test.cc status_test.cc)
endif()
