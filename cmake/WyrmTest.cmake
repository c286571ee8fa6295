# wyrm_test(<name> [LABEL unit|integration|machine] SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test carrying its label.
# This is the one way a test is registered: every tests/*_test.cpp must be a
# source of some wyrm_test (wyrm_check_tests_registered fails the configure
# otherwise), so a test file cannot be silently left out of the suite.
#
# TIMEOUT is for the test that states it needs longer than the default; the
# sanitizer builds scale every timeout by WYRM_TEST_TIMEOUT_SCALE.
#
# Every test runs with UCX's memory hooks off: the node hosts link UCX for the
# fabric, and its patched madvise, run by a thread's exit under ThreadSanitizer,
# takes a lock on a thread the sanitizer has already retired. The fabric maps
# node memory once and never needs to hear of unmaps.
set(WYRM_TEST_ENVIRONMENT UCX_MEM_EVENTS=no)
# The leak checker of the ASan build (and the node hosts it starts) passes
# over what cmake/lsan.supp names: leaks of libraries, not ours.
list(APPEND WYRM_TEST_ENVIRONMENT LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp)
# A program all of whose cases skipped (GTEST_SKIP: no KVM, not root) ends
# with this code (testsupport/test_main.h, the main every wyrm_test links),
# and CTest counts it as skipped, not passed.
set(WYRM_TEST_SKIP_EXIT 77)
set(WYRM_TEST_TIMEOUT 60 CACHE STRING "Default per-test timeout, seconds")
set(WYRM_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test timeout (slow builds)")

function(wyrm_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "wyrm_test(${name}): unexpected arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_LABEL MATCHES "^(unit|integration|machine)$")
    message(FATAL_ERROR "wyrm_test(${name}): LABEL is unit, integration or machine")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${WYRM_TEST_TIMEOUT})
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${WYRM_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest wyrm_test_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${timeout}
                       ENVIRONMENT "${WYRM_TEST_ENVIRONMENT}"
                       SKIP_RETURN_CODE ${WYRM_TEST_SKIP_EXIT})
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY WYRM_TEST_SOURCES ${path})
  endforeach()
endfunction()

# wyrm_test_run(<name> [LABEL ...] COMMAND <program> [args...] [ENVIRONMENT var=value...]
#               [TIMEOUT s])
# A test that runs a program wyrm_test did not make, or a wyrm_test's
# executable again under other settings; same labels and timeouts.
function(wyrm_test_run name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${WYRM_TEST_TIMEOUT})
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${WYRM_TEST_TIMEOUT_SCALE}")
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set(environment ${WYRM_TEST_ENVIRONMENT} ${T_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${timeout}
                       ENVIRONMENT "${environment}" SKIP_RETURN_CODE ${WYRM_TEST_SKIP_EXIT})
endfunction()

# Fails the configure when a tests/*_test.cpp under the source tree is not a
# source of any wyrm_test. Called once, after every component is added.
function(wyrm_check_tests_registered)
  get_property(registered GLOBAL PROPERTY WYRM_TEST_SOURCES)
  file(GLOB tops LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/*)
  set(missing)
  foreach(top IN LISTS tops)
    get_filename_component(base ${top} NAME)
    if(NOT IS_DIRECTORY ${top} OR base MATCHES "^(build|\\..*)$"
       OR top STREQUAL PROJECT_BINARY_DIR)
      continue()
    endif()
    file(GLOB_RECURSE found ${top}/*_test.cpp)
    foreach(src IN LISTS found)
      if(src MATCHES "/tests/" AND NOT src IN_LIST registered)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        list(APPEND missing ${rel})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Test sources no wyrm_test() registers:\n  ${text}")
  endif()
endfunction()
