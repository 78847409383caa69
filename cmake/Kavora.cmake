# Helpers for the desktop app's CMakeLists.txt files (namespace kavora).
#
#   kavora_library(NAME <area> SOURCES ... [DEPS ...])
#     a static library kavora_<area> on Qt (AUTOMOC on); headers are included from the
#     repository root as "app/<area>/<file>.h".
#   kavora_test(NAME <name> SOURCES ... [DEPS ...] [LABELS unit|integration|service]
#               [TIMEOUT seconds])
#     a GoogleTest binary whose main runs a QCoreApplication (see app/testing), so that
#     signals, timers and QSignalSpy work; runs with QT_QPA_PLATFORM=offscreen.

function(kavora_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(kavora_${ARG_NAME} STATIC ${ARG_SOURCES})
  set_target_properties(kavora_${ARG_NAME} PROPERTIES AUTOMOC ON)
  target_include_directories(kavora_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kavora_${ARG_NAME} PUBLIC ${ARG_DEPS} Qt6::Core Threads::Threads)
endfunction()

function(kavora_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PADWIRE_TEST_PROGRAMS ${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON)
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} kavora_testing_main Qt6::Test
    GTest::gmock GTest::gtest Threads::Threads)
  padwire_test_optimisation(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  padwire_guard_home(${ARG_NAME})
  if("service" IN_LIST ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_LOCK desktop_services)
  endif()
endfunction()

# kavora_desktop_service_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds])
#   a `service` test that starts kavora-pc under Xvfb with the real library, phonesim as
#   the phone and the X tools that look at and click its windows (app/testing's
#   desktop_driver; the gtest fixtures in app/ui/shell/desktop_test_fixture.h). Screenshots go
#   to the build folder's "screenshots". Only with KAVORA_APP_UI.
function(kavora_desktop_service_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  kavora_test(NAME ${NAME} SOURCES ${ARG_SOURCES}
    DEPS padwire_base Qt6::Gui kavora_desktop_driver kavora_settings ${ARG_DEPS}
    LABELS service
    TIMEOUT ${ARG_TIMEOUT})
  target_compile_definitions(${NAME} PRIVATE
    KAVORA_PC_BINARY="$<TARGET_FILE:kavora-pc>"
    KAVORA_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  add_dependencies(${NAME} kavora-pc phonesim)
endfunction()
