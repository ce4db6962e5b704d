# Fails unless the library exports exactly the functions that the public headers declare.
# Usage: cmake -DLIBRARY=<shared library> -DHEADERS=<include dir> [-DDECLARATION=<export macro>]
#        -P CheckExports.cmake
# A declaration is a line "<export macro> <result> <calling convention macro> <name>(".
if(NOT DECLARATION)
  set(DECLARATION WINPLATFORM_API)
endif()
file(GLOB headers ${HEADERS}/*.h)
set(declared)
foreach(header ${headers})
  file(STRINGS ${header} lines REGEX "^${DECLARATION} .* [A-Z_]+ [A-Za-z_0-9]+\\(")
  foreach(line ${lines})
    string(REGEX REPLACE ".* [A-Z_]+ ([A-Za-z_0-9]+)\\(.*" "\\1" name "${line}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
execute_process(COMMAND nm -D --defined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" output "${output}")
string(REPLACE "\n" ";" exported "${output}")
list(FILTER exported EXCLUDE REGEX "@")  # version nodes
list(SORT declared)
list(SORT exported)
if(NOT declared STREQUAL exported)
  message(FATAL_ERROR "exported: ${exported}\ndeclared: ${declared}")
endif()
list(LENGTH declared count)
message(STATUS "${count} functions exported, as declared")
