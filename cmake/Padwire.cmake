# Helpers shared by every package's CMakeLists.txt.
#
#   padwire_library(NAME <pkg> SOURCES ... [DEPS ...])
#     a static, position-independent library padwire_<pkg>; the include root is the
#     repository, so headers are included as "firmware/<pkg>/<file>.h".
#   padwire_test(NAME <name> SOURCES ... [DEPS ...] [LABELS unit|integration|service]
#                [TIMEOUT seconds])
#     a GoogleTest binary registered with ctest (default label unit). The target
#     test_programs (made at the end of the top CMakeLists.txt) builds every one of them
#     and what they start, and nothing else.

# Test programs are compiled at -O0 where the build optimises: the libraries under test
# keep the build's level, while optimising the test code itself (GoogleTest and JSON
# templates, more than half of a Release build) costs three times the compile time and
# checks nothing more. The ASan build runs the same test code at -O0 with room to spare.
# The TSan build (-O1 for the code under test) does the same.
function(padwire_test_optimisation target)
  if(PADWIRE_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
  endif()
endfunction()

function(padwire_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(padwire_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(padwire_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(padwire_${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Every test runs with HOME at a folder that must stay empty and without the XDG folder
# variables of the shell that runs ctest (tests/home_guard checks the folder after the run).
set(PADWIRE_GUARD_HOME ${CMAKE_BINARY_DIR}/untouched-home)
function(padwire_guard_home)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "HOME=set:${PADWIRE_GUARD_HOME}" "XDG_CONFIG_HOME=unset:" "XDG_DATA_HOME=unset:"
    "XDG_CACHE_HOME=unset:" "XDG_STATE_HOME=unset:")
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED untouched_home)
endfunction()

function(padwire_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PADWIRE_TEST_PROGRAMS ${ARG_NAME})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} padwire_test_main GTest::gmock GTest::gtest
    Threads::Threads)
  padwire_test_optimisation(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  padwire_guard_home(${ARG_NAME})
  if(PADWIRE_TSAN)
    # Child processes (plugins, the flooder, phonesim) inherit it too.
    set_property(TEST ${ARG_NAME} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan-suppressions.txt:second_deadlock_stack=1:$ENV{TSAN_OPTIONS}")
  endif()
  if("service" IN_LIST ARG_LABELS)
    # Service tests share one X display, pointer and sound server: never run two at once.
    set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_LOCK desktop_services)
  endif()
endfunction()

# padwire_fuzzer(NAME <name> SOURCES ... DEPS ...): a libFuzzer binary, only with PADWIRE_FUZZ.
function(padwire_fuzzer)
  if(NOT PADWIRE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
