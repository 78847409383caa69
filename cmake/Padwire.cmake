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

# Every test gets from ctest, not from the shell that runs ctest, the folders a program
# writes to and its locale, so that neither a test nor a tool it runs (appstreamcli,
# desktop-file-validate, cmake --install, the app) writes where the caller's environment
# points:
#   HOME      build/test-env/home, an empty regular file: nothing can be created under
#             it, not even by root (ENOTDIR), so a write into the home folder fails in the
#             test that makes it, also when it would be removed again. The test mains give
#             each process a home of its own (firmware/base/test_process_home.h).
#   XDG_*     the test's own folders in build/test-env/<test> (XDG_RUNTIME_DIR 0700).
#   TMPDIR    build/test-env/tmp, so that what a killed test leaves there is gone with
#             the next run.
#   the locale C.UTF-8 (the app's texts and window titles are UTF-8).
# untouched_home_setup clears and creates them before the first test; untouched_home_check
# finds HOME unchanged after the last (tests/home_guard). A test added without
# padwire_guard_home stops the configure step (padwire_finish_tests).
set(PADWIRE_TEST_ENV ${CMAKE_BINARY_DIR}/test-env)
set(PADWIRE_GUARD_HOME ${PADWIRE_TEST_ENV}/home)
function(padwire_guard_home)
  foreach(test IN LISTS ARGN)
    set(dir ${PADWIRE_TEST_ENV}/${test})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "HOME=set:${PADWIRE_GUARD_HOME}"
      "XDG_CACHE_HOME=set:${dir}/cache" "XDG_CONFIG_HOME=set:${dir}/config"
      "XDG_DATA_HOME=set:${dir}/data" "XDG_STATE_HOME=set:${dir}/state"
      "XDG_RUNTIME_DIR=set:${dir}/runtime" "XDG_CONFIG_DIRS=unset:" "XDG_DATA_DIRS=unset:"
      "TMPDIR=set:${PADWIRE_TEST_ENV}/tmp"
      "LANG=set:C.UTF-8" "LC_ALL=set:C.UTF-8" "LANGUAGE=unset:")
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED untouched_home)
    set_property(GLOBAL APPEND PROPERTY PADWIRE_GUARDED_TESTS ${test})
  endforeach()
endfunction()

# The tests of `dir` and of the folders below it.
function(padwire_tests_below dir out)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    padwire_tests_below(${sub} below)
    list(APPEND tests ${below})
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# At the end of the top CMakeLists.txt, once every test exists: refuses a test that lacks
# padwire_guard_home, and adds the setup and the check of the test folders.
function(padwire_finish_tests)
  padwire_tests_below(${CMAKE_SOURCE_DIR} all_tests)
  get_property(guarded GLOBAL PROPERTY PADWIRE_GUARDED_TESTS)
  set(unguarded ${all_tests})
  if(guarded)
    list(REMOVE_ITEM unguarded ${guarded})
  endif()
  if(unguarded)
    list(JOIN unguarded ", " names)
    message(FATAL_ERROR "tests without padwire_guard_home (cmake/Padwire.cmake): ${names}")
  endif()
  list(JOIN guarded "\n" listing)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-env.list CONTENT "${listing}\n" @ONLY)
  set(script ${CMAKE_SOURCE_DIR}/tests/home_guard/untouched_home.cmake)
  foreach(step setup check)
    add_test(NAME untouched_home_${step}
      COMMAND ${CMAKE_COMMAND} -DROOT=${PADWIRE_TEST_ENV}
              -DTESTS=${CMAKE_BINARY_DIR}/test-env.list -DSTEP=${step} -P ${script})
  endforeach()
  set_tests_properties(untouched_home_setup PROPERTIES LABELS unit FIXTURES_SETUP untouched_home)
  set_tests_properties(untouched_home_check PROPERTIES LABELS unit FIXTURES_CLEANUP untouched_home)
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
