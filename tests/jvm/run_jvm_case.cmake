# Runs one real-JVM test case: launches a child JVM with exactly the case's arguments (a java
# @argfile, so that any character reaches the VM unchanged) and checks its exit code, standard
# output and standard error. Usage: cmake -DCASE=<case file> -P run_jvm_case.cmake
#
# The case file sets:
#   JAVA            the java launcher of the JDK under test
#   ARGFILE         the child's arguments, one quoted argument a line
#   TIMEOUT_SECONDS the child is killed after this long
#   EXPECT_EXIT     the exit code the child must end with
#   STDOUT_REGEXES  regular expressions that standard output must each match
#   STDERR_REGEX    what the whole of standard error must match ("^$": nothing at all)
#   STDERR_FORBID   a regular expression standard error must not match (may be empty)
#   PROBE_ARGS      VM flags the case needs; when "java <flags> -version" fails the case is
#                   skipped, with the VM's reason (may be empty)
#   SKIP_REASON     when set, the case is skipped for this reason without a JVM being started
#   MATRIX_ROW      "<jdk>|<collector>": a case skipped by its probe still prints its row of the
#                   support matrix (may be empty)
# A skipped case prints "JVMTEST SKIPPED: <reason>", which CTest reports as skipped.
cmake_minimum_required(VERSION 3.20)
include("${CASE}")

if(NOT "${SKIP_REASON}" STREQUAL "")
  message("JVMTEST SKIPPED: ${SKIP_REASON}")
  return()
endif()

if(PROBE_ARGS)
  execute_process(COMMAND "${JAVA}" ${PROBE_ARGS} -version
    RESULT_VARIABLE probe_rc OUTPUT_VARIABLE probe_out ERROR_VARIABLE probe_err TIMEOUT 60)
  if(NOT probe_rc EQUAL 0)
    string(REGEX MATCH "[^\n]*(Unrecognized|not supported|not available|Error)[^\n]*" why
      "${probe_err}${probe_out}")
    if(why STREQUAL "")
      string(REGEX MATCH "^[^\n]*" why "${probe_err}${probe_out}")
    endif()
    string(REPLACE ";" " " flags "${PROBE_ARGS}")
    message("JVMTEST SKIPPED: ${JAVA} does not offer ${flags} (exit ${probe_rc}: ${why})")
    if(MATRIX_ROW)
      message("MATRIX-ROW|${MATRIX_ROW}|not offered: ${why}|-|-|-")
    endif()
    return()
  endif()
endif()

execute_process(COMMAND "${JAVA}" "@${ARGFILE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT ${TIMEOUT_SECONDS})

file(READ "${ARGFILE}" args_text)
string(REPLACE "\n" " " args_text "${args_text}")
message("command: ${JAVA} ${args_text}")
message("exit: ${rc}")
string(REGEX REPLACE "\n$" "" out_shown "${out}")
string(REGEX REPLACE "\n$" "" err_shown "${err}")
string(REPLACE "\n" "\n  out| " out_shown "  out| ${out_shown}")
string(REPLACE "\n" "\n  err| " err_shown "  err| ${err_shown}")
message("standard output:\n${out_shown}")
message("standard error:\n${err_shown}")

set(failures "")
if(NOT "${rc}" STREQUAL "${EXPECT_EXIT}")
  string(APPEND failures "\n  exit code ${rc}, expected ${EXPECT_EXIT}")
endif()
foreach(re IN LISTS STDOUT_REGEXES)
  if(NOT out MATCHES "${re}")
    string(REPLACE "\n" "\\n" re_shown "${re}")
    string(APPEND failures "\n  standard output does not match: ${re_shown}")
  endif()
endforeach()
if(NOT err MATCHES "${STDERR_REGEX}")
  if(STDERR_REGEX STREQUAL "^$")
    string(APPEND failures "\n  standard error is not empty")
  else()
    string(REPLACE "\n" "\\n" re_shown "${STDERR_REGEX}")
    string(APPEND failures "\n  standard error does not match: ${re_shown}")
  endif()
endif()
if(NOT "${STDERR_FORBID}" STREQUAL "" AND err MATCHES "${STDERR_FORBID}")
  string(APPEND failures "\n  standard error matches what it must not: ${STDERR_FORBID}")
endif()

if(failures)
  message(FATAL_ERROR "FAILED:${failures}")
endif()
message("passed")
