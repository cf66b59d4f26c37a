# Helpers shared by every folder.

# tessaro_test(NAME SOURCES src... LIBS lib...)
# One test program per folder; every test case runs in its own process with
# a fresh HOME, TMPDIR, XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME (see
# tests/support/test_main.cpp).
function(tessaro_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tessaro_test_main ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(environment "")
  if(TESSARO_TSAN)
    # ThreadSanitizer runs several times slower; its reports in libraries
    # that are not instrumented are dropped (the file says which).
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
    set(environment
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${TESSARO_OUTPUT_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}"
    DISCOVERY_TIMEOUT 60)
endfunction()
