# Configures, builds and tests the 32-bit half as a sub-build of this project.
include(ExternalProject)
set(ORVEX_X86_BINARY_DIR ${CMAKE_BINARY_DIR}/x86)
ExternalProject_Add(x86
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ORVEX_X86_BINARY_DIR}
  CMAKE_ARGS
    -DORVEX_X86=ON
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/x86-toolchain.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DORVEX_SANITIZE=${ORVEX_SANITIZE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_test(NAME x86.all COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${ORVEX_X86_BINARY_DIR}
         --output-on-failure --parallel 4)
set_tests_properties(x86.all PROPERTIES TIMEOUT 1800)

# A 32-bit client against the native simulated host: the wire must not depend on the word size.
add_test(NAME x86.cross_word_size
         COMMAND ${CMAKE_SOURCE_DIR}/platform/tests/cross_word_size.sh $<TARGET_FILE:simhost>
                 ${ORVEX_X86_BINARY_DIR}/bin/platform_tests)
