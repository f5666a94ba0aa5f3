# libFuzzer targets for every input the tool does not control, built with
# clang under AddressSanitizer and UBSan:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 \
#     -DTOLVEX_ASAN=ON -DTOLVEX_FUZZ=ON
#   cmake --build build-fuzz --target tolvex_fuzz
# (fuzz/build.sh does both). The targets land in BUILD/fuzz/, their seed
# corpora, made by tolvex_fuzz_seeds, in BUILD/fuzz/seeds/NAME/, and the
# roots the seeds chain to in BUILD/fuzz/trust/. fuzz/run.sh runs them.
option(TOLVEX_FUZZ "Build the libFuzzer targets (clang with TOLVEX_ASAN)" OFF)
if(NOT TOLVEX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TOLVEX_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-14")
endif()
if(NOT TOLVEX_ASAN)
  message(FATAL_ERROR "TOLVEX_FUZZ needs -DTOLVEX_ASAN=ON")
endif()

set(TOLVEX_FUZZ_DIR "${CMAKE_BINARY_DIR}/fuzz")

# Coverage feedback from the tool's code and the test support it reaches.
foreach(unit IN LISTS TOLVEX_UNITS)
  target_compile_options(tolvex_${unit} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

# Writes the seed corpora and publishes the roots the seeds chain to.
add_executable(tolvex_fuzz_seeds ${PROJECT_SOURCE_DIR}/fuzz/seed_gen.cc)
target_link_libraries(tolvex_fuzz_seeds PRIVATE tolvex_protocol tolvex_cert
                      tolvex_tsp tolvex_testkit tolvex_signkit)
tolvex_sees(tolvex_fuzz_seeds UNITS protocol cert tsp testkit signkit
            DIRS fuzz=${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(tolvex_fuzz_seeds PRIVATE
                           TOLVEX_FUZZ_TRUST_DIR="${TOLVEX_FUZZ_DIR}/trust/")
set(TOLVEX_FUZZ_SEED_STAMP "${TOLVEX_FUZZ_DIR}/seeds/.stamp")
add_custom_command(
  OUTPUT ${TOLVEX_FUZZ_SEED_STAMP}
  COMMAND tolvex_fuzz_seeds ${TOLVEX_FUZZ_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${TOLVEX_FUZZ_SEED_STAMP}
  DEPENDS tolvex_fuzz_seeds
  COMMENT "Writing the fuzz seed corpora")
add_custom_target(tolvex_fuzz_corpus DEPENDS ${TOLVEX_FUZZ_SEED_STAMP})

add_custom_target(tolvex_fuzz ALL DEPENDS tolvex_fuzz_corpus)

# tolvex_fuzz_target(NAME SOURCE UNITS unit... [LIBS library...]
#                    [DIRS name=path...]): BUILD/fuzz/NAME, seeing and
# linking the units named.
function(tolvex_fuzz_target name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "UNITS;LIBS;DIRS")
  add_executable(tolvex_${name}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${source})
  tolvex_sees(tolvex_${name}_fuzz UNITS ${arg_UNITS}
              DIRS fuzz=${PROJECT_SOURCE_DIR}/fuzz ${arg_DIRS})
  target_compile_options(tolvex_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set(libs ${arg_UNITS})
  list(TRANSFORM libs PREPEND tolvex_)
  target_link_libraries(tolvex_${name}_fuzz PRIVATE ${libs} ${arg_LIBS}
                        -fsanitize=fuzzer)
  target_compile_definitions(tolvex_${name}_fuzz PRIVATE
                             TOLVEX_FUZZ_TRUST_DIR="${TOLVEX_FUZZ_DIR}/trust/")
  set_target_properties(tolvex_${name}_fuzz PROPERTIES
                        OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${TOLVEX_FUZZ_DIR})
  add_dependencies(tolvex_fuzz tolvex_${name}_fuzz)
endfunction()

tolvex_fuzz_target(verify verify_fuzz.cc UNITS sign cert)
tolvex_fuzz_target(envelope envelope_fuzz.cc UNITS isoverify)
tolvex_fuzz_target(cert cert_fuzz.cc UNITS cert)
tolvex_fuzz_target(options options_fuzz.cc UNITS sign flags cert)
tolvex_fuzz_target(config config_fuzz.cc UNITS sign)
tolvex_fuzz_target(response response_fuzz.cc UNITS client)
tolvex_fuzz_target(verify_inputs verify_inputs_fuzz.cc UNITS verify)
tolvex_fuzz_target(server_request server_request_fuzz.cc
                   UNITS base protocol cert server)
tolvex_fuzz_target(tsp_token tsp_token_fuzz.cc UNITS tsp cert)
