# The emulator suite's own checks, run by the JVM test runner (cmake/run_jvm_test.cmake) after
# its common ones, on what the child wrote to standard error:
#   EXPECT_PELQ    the library's diagnostic lines, in order, "|"-separated, or "none"
#   EXPECT_TRACE   the emulator's "<call> returned <code>" lines (report=calls), "|"-separated,
#                  or "none"; not checked when unset
#   EXPECT_BALANCE ON: the emulator's last "all list blocks released" line shows every block
#                  handed out released, with no release error
set(pelq "")
set(trace "")
set(balance "")
foreach(line IN LISTS err_lines)
  restore_line(line)
  if(line MATCHES "^PELQ: ")
    list(APPEND pelq "${line}")
  elseif(line MATCHES "^kestrom-emulator: ([A-Za-z]+ returned -?[0-9]+)$")
    list(APPEND trace "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^kestrom-emulator: all list blocks released: ")
    set(balance "${line}")
  endif()
endforeach()

if(DEFINED EXPECT_PELQ)
  set(expected "")
  if(NOT EXPECT_PELQ STREQUAL "none")
    string(REPLACE "|" ";" expected "${EXPECT_PELQ}")
  endif()
  if(NOT pelq STREQUAL expected)
    fail("diagnostic lines [${pelq}], expected [${expected}]")
  endif()
endif()

if(DEFINED EXPECT_TRACE)
  set(expected "")
  if(NOT EXPECT_TRACE STREQUAL "none")
    string(REPLACE "|" ";" expected "${EXPECT_TRACE}")
  endif()
  if(NOT trace STREQUAL expected)
    fail("registration calls [${trace}], expected [${expected}]")
  endif()
endif()

if(EXPECT_BALANCE)
  if(balance MATCHES "handed out ([0-9]+), released ([0-9]+), release errors ([0-9]+)$")
    if(NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2 OR NOT CMAKE_MATCH_3 EQUAL 0 OR CMAKE_MATCH_1 EQUAL 0)
      fail("list blocks not all released: ${balance}")
    endif()
  else()
    fail("the emulator never saw every list block released")
  endif()
endif()
