find_package(GTest REQUIRED)
include(GoogleTest)

# tagwell_add_test(<name> LABEL <area> SOURCES <src...> [LIBS <lib...>] [TIMEOUT <s>] [LOCK <resource>])
# One GoogleTest executable; each of its tests becomes one CTest test with
# the area's label, so `ctest -L log` runs the log tests.
function(tagwell_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tagwell_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE TAGWELL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             TAGWELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # LOCK names a resource the test's cases may not share with other tests,
  # such as the one tagwell process a user may run.
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock})
endfunction()
