# GoogleTest is built from the sources Debian ships, so that the 32-bit half gets a 32-bit copy.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# orvex_add_gtest(NAME SOURCES sources... LIBS libs... [DISCOVER filter]): one test executable,
# each test a ctest case; DISCOVER (a --gtest_filter expression) keeps back tests that another
# runner starts with what they need. A parameterised case is named by its suite's name generator
# alone: the printed parameter would put raw bytes (addresses among them) into the name.
function(orvex_add_gtest name)
  cmake_parse_arguments(ARG "" "DISCOVER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set(filter)
  if(ARG_DISCOVER)
    set(filter TEST_FILTER ${ARG_DISCOVER})
  endif()
  gtest_discover_tests(${name} ${filter} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
