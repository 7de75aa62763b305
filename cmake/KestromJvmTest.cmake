# The one way a test starts a child JVM. kestrom_add_jvm_test() writes the child's arguments into
# a java @argfile, one quoted argument a line, so that every character (';', '|', quotes, spaces)
# reaches the VM unchanged, and adds a CTest test that runs run_jvm_test.cmake on it. The runner
# prints the command to replay by hand on every run, then checks the exit code, standard output
# and standard error with the vocabulary below.
#
# kestrom_add_jvm_test(<test name>
#   JDK <index>                     into KESTROM_TEST_JDK_HOMES (KestromTestJdks)
#   ARGS <arg>...                   exactly what follows "java"; $<SEMICOLON> carries a ';'
#   [NATIVE_ACCESS]                 the child loads a JNI library from Java: allow it where the JDK
#                                   would warn (kestrom_native_access_args)
#   [EXIT <code>|nonzero]           the exit code expected (default 0)
#   [STDOUT <regex>...]             the whole of standard output matches each
#   [STDERR <regex>...]             the whole of standard error matches each ("^$": nothing)
#   [STDOUT_EACH <regex>]           every line of standard output matches, and there is one
#   [STDERR_EACH <regex>]           the same for standard error
#   [STDOUT_REQUIRE <regex> [AT_LEAST <n>]...]   some line (at least n lines) matches each
#   [STDERR_REQUIRE <regex> [AT_LEAST <n>]...]
#   [STDOUT_FORBID <regex>...]      no line matches any
#   [STDERR_FORBID <regex>...]
#   [CHECKS <file>]                 a suite's own checks, included by the runner after its own
#   [CHECK_VARS <name>=<value>...]  variables set for CHECKS
#   [DEADLINE <seconds>]            the child is killed after this long (default 120)
#   [SKIP <reason>]                 skip at once, with this reason, starting no JVM
#   [PROBE <flag>...]               skip, with the VM's reason, when "java <flags> -version" fails
#   [SKIP_NOTE <text>]              printed after a probe's skip; @VM_SAYS@ is the VM's reason
#   [LABELS <label>...] [PROCESSORS <n>] [RESOURCE_LOCK <name>])
# Regular expressions are CMake's. A skipped test prints "SKIPPED: <reason>" at the start of a
# line, which CTest reports as skipped; the child's own lines are shown indented, so never match.
include_guard(GLOBAL)

set(KESTROM_JVM_TEST_RUNNER "${CMAKE_CURRENT_LIST_DIR}/run_jvm_test.cmake")
set(KESTROM_SKIP_REGEX "(^|\n)SKIPPED: ")

# The flag a JVM needs so that System.load and System.loadLibrary from the unnamed module do not
# print the restricted-method warning; JDK 22 brought the warning, older JDKs need nothing.
function(kestrom_native_access_args out_var jdk_feature)
  if(jdk_feature GREATER_EQUAL 22)
    set(${out_var} --enable-native-access=ALL-UNNAMED PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()

# A test that only reports itself skipped, for what cannot run here (a JDK or a target missing).
function(kestrom_add_skipped_test name reason)
  cmake_parse_arguments(PARSE_ARGV 2 S "" "" "LABELS")
  add_test(NAME "${name}" COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${reason}")
  set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "${KESTROM_SKIP_REGEX}")
  if(S_LABELS)
    set_tests_properties("${name}" PROPERTIES LABELS "${S_LABELS}")
  endif()
endfunction()

# One line of a java @argfile: the argument quoted, backslash and double quote escaped.
function(_kestrom_argfile_line out_var arg)
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  set(${out_var} "\"${arg}\"\n" PARENT_SCOPE)
endfunction()

function(kestrom_add_jvm_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "NATIVE_ACCESS"
    "JDK;EXIT;STDOUT_EACH;STDERR_EACH;CHECKS;DEADLINE;SKIP;SKIP_NOTE;PROCESSORS;RESOURCE_LOCK"
    "ARGS;STDOUT;STDERR;STDOUT_REQUIRE;STDERR_REQUIRE;STDOUT_FORBID;STDERR_FORBID;CHECK_VARS;PROBE;LABELS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrom_add_jvm_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED T_JDK)
    message(FATAL_ERROR "kestrom_add_jvm_test(${name}): JDK <index> is required")
  endif()
  list(GET KESTROM_TEST_JDK_HOMES ${T_JDK} jdk_home)
  list(GET KESTROM_TEST_JDK_FEATURES ${T_JDK} jdk_feature)
  if(NOT DEFINED T_EXIT)
    set(T_EXIT 0)
  endif()
  if(NOT T_EXIT MATCHES "^(-?[0-9]+|nonzero)$")
    message(FATAL_ERROR "kestrom_add_jvm_test(${name}): EXIT is a number or nonzero, not '${T_EXIT}'")
  endif()
  if(NOT T_DEADLINE)
    set(T_DEADLINE 120)
  endif()

  set(args "")
  if(T_NATIVE_ACCESS)
    kestrom_native_access_args(args ${jdk_feature})
  endif()
  list(APPEND args ${T_ARGS})
  set(argfile_text "")
  foreach(arg IN LISTS args)
    _kestrom_argfile_line(line "${arg}")
    string(APPEND argfile_text "${line}")
  endforeach()
  set(case_dir "${CMAKE_CURRENT_BINARY_DIR}/jvm-tests")
  set(argfile "${case_dir}/${name}.args")
  file(GENERATE OUTPUT "${argfile}" CONTENT "${argfile_text}")

  set(case_text "set(JAVA [=[${jdk_home}/bin/java]=])\nset(ARGFILE [=[${argfile}]=])\n")
  foreach(var EXIT DEADLINE STDOUT STDERR STDOUT_EACH STDERR_EACH STDOUT_REQUIRE STDERR_REQUIRE
      STDOUT_FORBID STDERR_FORBID CHECKS SKIP PROBE SKIP_NOTE)
    if(DEFINED T_${var})
      string(APPEND case_text "set(${var} [=====[${T_${var}}]=====])\n")
    endif()
  endforeach()
  foreach(entry IN LISTS T_CHECK_VARS)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "kestrom_add_jvm_test(${name}): CHECK_VARS entry '${entry}' is not name=value")
    endif()
    string(APPEND case_text "set(${CMAKE_MATCH_1} [=====[${CMAKE_MATCH_2}]=====])\n")
  endforeach()
  set(case_file "${case_dir}/${name}.cmake")
  file(GENERATE OUTPUT "${case_file}" CONTENT "${case_text}")

  add_test(NAME "${name}"
    COMMAND ${CMAKE_COMMAND} "-DCASE=${case_file}" -P "${KESTROM_JVM_TEST_RUNNER}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  # The deadline is the child's; the probe and the runner get a minute more.
  math(EXPR ctest_timeout "${T_DEADLINE} + 60")
  set_tests_properties("${name}" PROPERTIES
    TIMEOUT ${ctest_timeout}
    SKIP_REGULAR_EXPRESSION "${KESTROM_SKIP_REGEX}")
  foreach(property LABELS PROCESSORS RESOURCE_LOCK)
    if(T_${property})
      set_tests_properties("${name}" PROPERTIES ${property} "${T_${property}}")
    endif()
  endforeach()
endfunction()
