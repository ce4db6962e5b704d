# Fails unless PROGRAM holds exactly the binding operations OPERATIONS (comma-separated) and its
# dynamic symbol table imports exactly the core library functions that those operations call.
# Usage: cmake -DPROGRAM=<executable> -DOPERATIONS=<op>,<op>,... -P CheckBindingUse.cmake

cmake_policy(SET CMP0057 NEW)  # IN_LIST

# Every binding operation and the core library function it calls. The two block overloads are
# told apart by what they take: a byte vector or a pointer and a size.
set(calls
  checkResult=OxGetLastErrorText
  init=OxInit
  cleanup=OxCleanup
  getVersion=OxGetVersion
  setLogLevel=OxSetLogLevel
  enumerate=OxEnumerate
  DeviceEntry::openShared=OxOpen
  DeviceEntry::open=OxOpen
  DeviceInfo::getSerialNumber=OxGetSerialNumber
  DeviceInfo::getUserId=OxGetUserId
  DeviceInfo::getDerivateInfo=OxGetDerivateInfo
  DeviceInfo::getFirmwareVersion=OxGetFirmwareVersion
  DeviceInfo::setUserId=OxSetUserId
  Device::close=OxClose
  Device::programFpgaFromBin=OxProgramFpgaFromBin
  Device::programFpgaFromMemory=OxProgramFpgaFromMemory
  Device::readBlock/vector=OxReadBlock
  Device::readBlock/pointer=OxReadBlock
  Device::writeBlock/vector=OxWriteBlock
  Device::writeBlock/pointer=OxWriteBlock
  Device::readRegister=OxReadRegister
  Device::writeRegister=OxWriteRegister
  Device::resetFpga=OxResetFpga
  Device::setTimeout=OxSetTimeout)

function(run_nm out)
  execute_process(COMMAND nm ${ARGN} ${PROGRAM} OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm ${ARGN} failed on ${PROGRAM}")
  endif()
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" output "${output}")
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" expected_operations "${OPERATIONS}")
set(known_operations)
set(expected_imports)
foreach(call ${calls})
  string(REGEX REPLACE "=.*" "" operation "${call}")
  string(REGEX REPLACE ".*=" "" function "${call}")
  list(APPEND known_operations ${operation})
  if(operation IN_LIST expected_operations)
    list(APPEND expected_imports ${function})
  endif()
endforeach()
foreach(operation ${expected_operations})
  if(NOT operation IN_LIST known_operations)
    message(FATAL_ERROR "unknown binding operation ${operation}")
  endif()
endforeach()

# The operations the program holds: global functions of the binding's namespace.
run_nm(lines -C --defined-only)
set(held_operations)
foreach(line ${lines})
  if(line MATCHES " T orvex::([A-Za-z:]+)(\\[abi:cxx11\\])?\\((.*)\\)")
    set(operation ${CMAKE_MATCH_1})
    set(arguments "${CMAKE_MATCH_3}")
    if(operation MATCHES "::(read|write)Block$")
      if(arguments MATCHES "std::vector")
        string(APPEND operation "/vector")
      else()
        string(APPEND operation "/pointer")
      endif()
    endif()
    if(operation IN_LIST known_operations)
      list(APPEND held_operations ${operation})
    endif()
  endif()
endforeach()

# The core library functions the program imports.
run_nm(lines -D --undefined-only --format=just-symbols)
set(imports)
foreach(line ${lines})
  if(line MATCHES "^Ox[A-Za-z]+$")
    list(APPEND imports ${line})
  endif()
endforeach()

foreach(names expected_operations held_operations expected_imports imports)
  list(REMOVE_DUPLICATES ${names})
  list(SORT ${names})
endforeach()
if(NOT held_operations STREQUAL expected_operations)
  message(FATAL_ERROR "binding operations held: ${held_operations}\nexpected: ${expected_operations}")
endif()
if(NOT imports STREQUAL expected_imports)
  message(FATAL_ERROR "core library functions imported: ${imports}\nexpected: ${expected_imports}")
endif()
list(LENGTH held_operations operation_count)
list(LENGTH imports import_count)
message(STATUS "${operation_count} binding operations, ${import_count} core library functions imported")
