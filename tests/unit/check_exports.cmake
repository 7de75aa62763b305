# Checks that the library's dynamic symbol table defines exactly the three entries (so no
# Agent_OnUnload, Agent_OnAttach or JNI_OnLoad either).
# Usage: cmake -DNM=<nm> -DLIBRARY=<libKestrom.so> -P check_exports.cmake
if(NOT NM OR NOT EXISTS "${NM}")
  message(FATAL_ERROR "no nm tool: ${NM}")
endif()
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed (${result}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected nm line: '${line}'")
  endif()
endforeach()
list(SORT names)
set(expected
  Agent_OnLoad
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "defined dynamic symbols: ${names}\nexpected exactly: ${expected}")
endif()
message(STATUS "exports: ${names}")
