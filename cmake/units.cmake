# The units of src/ and the walls between them.
#
# Each unit is one static library, tolvex_NAME, of the sources of src/NAME/,
# linked along the arrows that HACKING.md states. A target's sources see the
# headers of the units it may use and of nothing else: its include root is a
# directory of the build tree (walls/TARGET/) that holds a link to src/UNIT
# for each unit it sees, so that "#include "client/sign.h"" from a unit that
# may not use client does not compile.
#
#   tolvex_unit(NAME [SOURCES f.cc...] [DEPS unit...] [PRIVATE_DEPS unit...]
#               [LIBS library...])
#     DEPS: units that NAME's headers include (users of NAME see them too);
#     PRIVATE_DEPS: units that only NAME's sources include.
#   tolvex_unit_tests(NAME SOURCES f_test.cc... [DEPS unit...]
#                     [LIBS library...] [LABELS label...])
#     The test executable tolvex_NAME_tests: it sees what NAME's sources see,
#     testkit and DEPS. Its tests carry the labels NAME and LABELS; those
#     labelled "threads" are built by the target tolvex_threads_tests.
#   tolvex_program(TARGET UNIT NAME SOURCES f.cc...)
#     An executable of a unit's sources: it sees what the unit's sources see.
#   tolvex_sees(TARGET [UNITS unit...] [DIRS name=path...])
#     A target outside src/ sees these units, and PATH as "name/".
#   tolvex_walls()
#     Writes the include root of every target above; called once, last.

define_property(GLOBAL PROPERTY TOLVEX_WALL_TARGETS
                BRIEF_DOCS "targets with an include root of units"
                FULL_DOCS "targets with an include root of units")

# What users of unit see: the unit and, through its DEPS, theirs.
function(_tolvex_exposed unit out)
  set(seen ${${out}})
  if(unit IN_LIST seen)
    return()
  endif()
  list(APPEND seen ${unit})
  get_property(deps GLOBAL PROPERTY TOLVEX_UNIT_${unit}_DEPS)
  foreach(dep IN LISTS deps)
    _tolvex_exposed(${dep} seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(tolvex_sees target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "UNITS;DIRS")
  set_property(GLOBAL APPEND PROPERTY TOLVEX_WALL_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY TOLVEX_WALL_${target}_UNITS ${arg_UNITS})
  set_property(GLOBAL APPEND PROPERTY TOLVEX_WALL_${target}_DIRS ${arg_DIRS})
endfunction()

function(tolvex_unit name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS;PRIVATE_DEPS;LIBS")
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_library(tolvex_${name} STATIC ${arg_SOURCES})
  set(public_libs ${arg_DEPS})
  set(private_libs ${arg_PRIVATE_DEPS})
  list(TRANSFORM public_libs PREPEND tolvex_)
  list(TRANSFORM private_libs PREPEND tolvex_)
  target_link_libraries(tolvex_${name} PUBLIC ${public_libs} ${arg_LIBS}
                        PRIVATE ${private_libs})
  set_property(GLOBAL PROPERTY TOLVEX_UNIT_${name}_DEPS ${arg_DEPS})
  set_property(GLOBAL PROPERTY TOLVEX_UNIT_${name}_SEES
               ${name} ${arg_DEPS} ${arg_PRIVATE_DEPS})
  tolvex_sees(tolvex_${name} UNITS ${name} ${arg_DEPS} ${arg_PRIVATE_DEPS})
endfunction()

function(tolvex_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS;LIBS;LABELS")
  set(target tolvex_${name}_tests)
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_executable(${target} ${arg_SOURCES})
  set(libs ${arg_DEPS})
  list(TRANSFORM libs PREPEND tolvex_)
  target_link_libraries(${target} PRIVATE tolvex_${name} tolvex_testkit
                        ${libs} ${arg_LIBS} GTest::gtest_main GTest::gmock)
  get_property(sees GLOBAL PROPERTY TOLVEX_UNIT_${name}_SEES)
  tolvex_sees(${target} UNITS ${sees} testkit ${arg_DEPS})
  # Tests named *WithoutKernelLinkProtection set the machine's
  # fs.protected_symlinks for a while and put it back: never two at once.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       TEST_FILTER "-*WithoutKernelLinkProtection"
                       TEST_LIST ${target}_TESTS)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       TEST_FILTER "*WithoutKernelLinkProtection"
                       TEST_LIST ${target}_link_protection
                       PROPERTIES RESOURCE_LOCK protected_symlinks)
  # The labels, set once the tests are known: gtest_discover_tests would
  # read the second label of PROPERTIES as a property's name.
  set(labels ${name} ${arg_LABELS})
  set(labels_file ${CMAKE_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
       "foreach(list ${target}_TESTS ${target}_link_protection)\n"
       "  if(NOT \"\${\${list}}\" STREQUAL \"\")\n"
       "    set_tests_properties(\${\${list}} PROPERTIES LABELS "
       "\"${labels}\")\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  if("threads" IN_LIST arg_LABELS)
    add_dependencies(tolvex_threads_tests ${target})
  endif()
endfunction()

function(tolvex_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "UNIT" "SOURCES")
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${arg_UNIT}/)
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE tolvex_${arg_UNIT})
  get_property(sees GLOBAL PROPERTY TOLVEX_UNIT_${arg_UNIT}_SEES)
  tolvex_sees(${target} UNITS ${sees})
endfunction()

function(tolvex_walls)
  get_property(targets GLOBAL PROPERTY TOLVEX_WALL_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    get_property(units GLOBAL PROPERTY TOLVEX_WALL_${target}_UNITS)
    get_property(dirs GLOBAL PROPERTY TOLVEX_WALL_${target}_DIRS)
    set(seen)
    foreach(unit IN LISTS units)
      _tolvex_exposed(${unit} seen)
    endforeach()
    # Made afresh, so that a unit taken out of the list is gone too.
    set(root ${CMAKE_BINARY_DIR}/walls/${target})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(unit IN LISTS seen)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${unit} ${root}/${unit}
           SYMBOLIC)
    endforeach()
    foreach(dir IN LISTS dirs)
      string(REGEX MATCH "^([^=]+)=(.*)$" pair "${dir}")
      file(CREATE_LINK ${CMAKE_MATCH_2} ${root}/${CMAKE_MATCH_1} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PRIVATE ${root})
  endforeach()
endfunction()
