# Runs one child JVM and checks what a user would see: exit code, standard output, and the lines
# on standard error. Run as: cmake -DJAVA=... -DARGS=a|b|c [-D...] -P run_jvm_case.cmake
#   EXPECT_EXIT    "0" or "nonzero"
#   EXPECT_LAST    the exact last line of standard output, or "none" for no output at all
#   EXPECT_EACH    a regular expression that every line of standard output matches (at least one)
#   EXPECT_PELQ    the library's diagnostic lines, in order, "|"-separated, or "none"
#   EXPECT_TRACE   the emulator's "<call> returned <code>" lines (report=calls), "|"-separated,
#                  "none", or empty for not checked
#   EXPECT_BALANCE ON: the emulator's last "all list blocks released" line shows every block
#                  handed out released, with no release error
#   COUNT_STDERR   a regular expression; at least MIN_COUNT lines of standard error match it
#   FORBID_STDERR  a regular expression that no line of standard error matches
#   TIMEOUT        seconds the JVM may take (default 120)
cmake_minimum_required(VERSION 3.20)

if(NOT TIMEOUT)
  set(TIMEOUT 120)
endif()
string(REPLACE "|" ";" jvm_args "${ARGS}")
execute_process(
  COMMAND "${JAVA}" ${jvm_args}
  RESULT_VARIABLE exit_code
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT ${TIMEOUT})

set(failures "")
macro(fail what)
  string(APPEND failures "  ${what}\n")
endmacro()

# Lines of a text, without the trailing empty one. A text line holding ';' would split; none does.
function(split_lines text result)
  string(REGEX REPLACE "\r?\n$" "" text "${text}")
  if(text STREQUAL "")
    set(${result} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "\r?\n" ";" lines "${text}")
    set(${result} "${lines}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT exit_code MATCHES "^-?[0-9]+$")
  fail("the JVM did not exit within ${TIMEOUT} s: ${exit_code}")
elseif(EXPECT_EXIT STREQUAL "0" AND NOT exit_code EQUAL 0)
  fail("exit code ${exit_code}, expected 0")
elseif(EXPECT_EXIT STREQUAL "nonzero" AND exit_code EQUAL 0)
  fail("exit code 0, expected the VM to refuse to start")
endif()

split_lines("${out}" out_lines)
if(EXPECT_LAST STREQUAL "none")
  if(NOT out_lines STREQUAL "")
    fail("standard output not empty")
  endif()
elseif(DEFINED EXPECT_LAST)
  list(LENGTH out_lines count)
  if(count EQUAL 0)
    fail("no standard output, expected last line '${EXPECT_LAST}'")
  else()
    list(GET out_lines -1 last)
    if(NOT last STREQUAL EXPECT_LAST)
      fail("last line of standard output '${last}', expected '${EXPECT_LAST}'")
    endif()
  endif()
endif()

if(DEFINED EXPECT_EACH)
  if(out_lines STREQUAL "")
    fail("no standard output, expected lines matching '${EXPECT_EACH}'")
  endif()
  foreach(line IN LISTS out_lines)
    if(NOT line MATCHES "${EXPECT_EACH}")
      fail("standard output line '${line}' does not match '${EXPECT_EACH}'")
    endif()
  endforeach()
endif()

split_lines("${err}" err_lines)
set(pelq "")
set(trace "")
set(balance "")
foreach(line IN LISTS err_lines)
  if(line MATCHES "^PELQ: ")
    list(APPEND pelq "${line}")
  elseif(line MATCHES "^kestrom-emulator: ([A-Za-z]+ returned -?[0-9]+)$")
    list(APPEND trace "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^kestrom-emulator: all list blocks released: ")
    set(balance "${line}")
  endif()
endforeach()

if(DEFINED COUNT_STDERR)
  set(count 0)
  foreach(line IN LISTS err_lines)
    if(line MATCHES "${COUNT_STDERR}")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count LESS MIN_COUNT)
    fail("${count} lines of standard error match '${COUNT_STDERR}', expected at least ${MIN_COUNT}")
  endif()
endif()
if(DEFINED FORBID_STDERR)
  foreach(line IN LISTS err_lines)
    if(line MATCHES "${FORBID_STDERR}")
      fail("standard error line '${line}' matches '${FORBID_STDERR}'")
    endif()
  endforeach()
endif()

if(DEFINED EXPECT_PELQ)
  set(expected "")
  if(NOT EXPECT_PELQ STREQUAL "none")
    string(REPLACE "|" ";" expected "${EXPECT_PELQ}")
  endif()
  if(NOT pelq STREQUAL expected)
    fail("diagnostic lines [${pelq}], expected [${expected}]")
  endif()
endif()

if(DEFINED EXPECT_TRACE AND NOT EXPECT_TRACE STREQUAL "")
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

if(failures)
  string(REPLACE "|" " " shown "${ARGS}")
  message(FATAL_ERROR "${JAVA} ${shown}\n${failures}exit code: ${exit_code}\n"
    "--- standard output:\n${out}--- standard error:\n${err}---")
endif()
message(STATUS "ok: exit ${exit_code}\n${out}${err}")
