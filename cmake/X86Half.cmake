# Configures, builds and tests the 32-bit half as a sub-build of this project.
include(ExternalProject)
set(ORVEX_X86_BINARY_DIR ${CMAKE_BINARY_DIR}/x86)

# Some kernels refuse i386 programs ("Exec format error"). There every 32-bit program that the build
# or the tests run goes through user-mode emulation instead; the option tries that route anywhere.
option(ORVEX_X86_EMULATE "run the 32-bit half's programs under qemu-i386 even where they run natively" OFF)
set(probe_dir ${CMAKE_BINARY_DIR}/x86-probe)
file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${probe_dir}/probe.c -o ${probe_dir}/probe
                RESULT_VARIABLE probe_built OUTPUT_QUIET ERROR_QUIET)
if(NOT probe_built EQUAL 0)
  message(FATAL_ERROR "cannot build a 32-bit program: install g++-multilib (scripts/setup.sh)")
endif()
execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE probe_ran OUTPUT_QUIET ERROR_QUIET)
if(probe_ran EQUAL 0 AND NOT ORVEX_X86_EMULATE)
  set(ORVEX_X86_EMULATOR "")
  message(STATUS "32-bit half: runs natively")
else()
  find_program(ORVEX_QEMU_I386 qemu-i386)
  if(NOT ORVEX_QEMU_I386)
    message(FATAL_ERROR "this machine cannot run i386 programs and qemu-i386 is missing: install qemu-user (scripts/setup.sh)")
  endif()
  set(ORVEX_X86_EMULATOR ${ORVEX_QEMU_I386})
  if(probe_ran EQUAL 0)
    message(STATUS "32-bit half: runs under ${ORVEX_QEMU_I386} (forced by ORVEX_X86_EMULATE)")
  else()
    message(STATUS "32-bit half: runs under ${ORVEX_QEMU_I386} (this machine cannot execute i386 programs)")
  endif()
endif()

ExternalProject_Add(x86
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ORVEX_X86_BINARY_DIR}
  CMAKE_ARGS
    -DORVEX_X86=ON
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/x86-toolchain.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DORVEX_SANITIZE=${ORVEX_SANITIZE}
    # Test discovery and every add_test of the sub-build prefix their 32-bit programs with it.
    -DCMAKE_CROSSCOMPILING_EMULATOR=${ORVEX_X86_EMULATOR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
# A sub-build that registered no tests at all is a failure, not a pass.
add_test(NAME x86.all COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${ORVEX_X86_BINARY_DIR}
         --output-on-failure --no-tests=error --parallel 4)
set_tests_properties(x86.all PROPERTIES TIMEOUT 1800)

# A 32-bit client against the native simulated host: the wire must not depend on the word size.
add_test(NAME x86.cross_word_size
         COMMAND ${CMAKE_SOURCE_DIR}/platform/tests/cross_word_size.sh $<TARGET_FILE:simhost>
                 ${ORVEX_X86_EMULATOR} ${ORVEX_X86_BINARY_DIR}/bin/platform_tests)
