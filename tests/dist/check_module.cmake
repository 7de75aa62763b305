# Checks what a jar is as a module: its automatic module's name and version, and the packages it
# holds (for an automatic module, the packages it exports), exactly.
# Usage: cmake -DJAR_TOOL=<jar> -DJAR=<file> -DMODULE=<name@version> -DPACKAGES=<p;...> -P this
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${JAR_TOOL}" --describe-module --file "${JAR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "FAILED: jar --describe-module exited ${rc}")
endif()
if(NOT out MATCHES "(^|\n)${MODULE} automatic\n")
  message(FATAL_ERROR "FAILED: ${JAR} is not the automatic module ${MODULE}")
endif()
string(REGEX MATCHALL "(^|\n)contains [^\n]+" lines "${out}")
set(packages "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\ncontains |^contains " "" package "${line}")
  list(APPEND packages "${package}")
endforeach()
if(NOT packages STREQUAL PACKAGES)
  message(FATAL_ERROR "FAILED: ${JAR} holds the packages '${packages}', expected '${PACKAGES}'")
endif()
