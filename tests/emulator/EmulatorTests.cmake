# The end-to-end tests: child JVMs on every JDK present, the emulator named first, the library
# entered on each road:
#   agent_road  -agentpath:<emulator> -agentpath:<library>, as a user names it
#   jni_road    -agentpath:<emulator> only; the class loads the library and init() sets it up
# Names: emulator.<case>.<road>.<jdk>; label emulator.
include(KestromJvmTest)
set(_classpath "${EMULATOR_TESTS_JAR}:${KESTROM_JAR}")
set(_main com.orvik.nusk.pelq.kestrom.emulatortest.EmulatorScenario)
set(_checks "${CMAKE_CURRENT_SOURCE_DIR}/emulator_checks.cmake")

# Adds one test. Remaining arguments: kestrom_add_jvm_test's checks.
function(_emulator_test name jdk_index road options scenario)
  set(args "-agentpath:$<TARGET_FILE:KestromEmulator>=${options}")
  set(launch "")
  if(road STREQUAL "agent_road")
    list(APPEND args "-agentpath:$<TARGET_FILE:Kestrom>")
  else()
    list(APPEND args "-Djava.library.path=$<TARGET_FILE_DIR:Kestrom>")
    set(launch NATIVE_ACCESS)
  endif()
  list(APPEND args -cp "${_classpath}" ${_main} ${scenario})
  kestrom_add_jvm_test("${name}" JDK ${jdk_index} ${launch} ARGS ${args}
    CHECKS "${_checks}" ${ARGN}
    LABELS emulator)
endfunction()

# The last line of standard output is exactly PASS.
set(_last_line_pass "(^|\n)PASS\r?\n?$")

# Measuring cases: name | emulator options | scenario | registration calls expected.
set(_measuring_cases
  "measured|report=calls|measured|SetExtensionEventCallback returned 0"
  "event_no_functions|functions=none,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "event_only_total|functions=total,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "event_only_free|functions=free,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "fallback|event=off,report=calls|fallback|AddCapabilities returned 0,SetEventCallbacks returned 0,SetEventNotificationMode returned 0"
  "heap_total_fails|fail=GetHeapTotalMemory,report=calls|heap_call_fails|SetExtensionEventCallback returned 0"
  "heap_free_fails|fail=GetHeapFreeMemory,report=calls|heap_call_fails|SetExtensionEventCallback returned 0"
  "fallback_heap_fails|event=off,fail=GetHeapFreeMemory,report=calls|heap_call_fails|AddCapabilities returned 0,SetEventCallbacks returned 0,SetEventNotificationMode returned 0"
)

# Set-up failures: failing call | extra options | status code | lists obtained | calls expected.
# 113 is JVMTI_ERROR_INTERNAL, what the emulator answers for a refused call.
set(_failure_cases
  "GetEnv||2|OFF|none"
  "CreateRawMonitor||3|OFF|none"
  "GetExtensionFunctions||4|OFF|none"
  "GetExtensionEvents||5|ON|none"
  "SetExtensionEventCallback||6|ON|SetExtensionEventCallback returned 113"
  "AddCapabilities|event=off,|7|ON|AddCapabilities returned 113"
  "SetEventCallbacks|event=off,|8|ON|AddCapabilities returned 0,SetEventCallbacks returned 113"
  "SetEventNotificationMode|event=off,|9|ON|AddCapabilities returned 0,SetEventCallbacks returned 0,SetEventNotificationMode returned 113"
)

set(_jdk_index 0)
foreach(jdk IN LISTS KESTROM_TEST_JDK_NAMES)
  foreach(road agent_road jni_road)
    foreach(case IN LISTS _measuring_cases)
      string(REPLACE "|" ";" fields "${case}")
      list(GET fields 0 name)
      list(GET fields 1 options)
      list(GET fields 2 scenario)
      list(GET fields 3 trace)
      string(REPLACE "," "|" trace "${trace}")
      _emulator_test("emulator.${name}.${road}.${jdk}" ${_jdk_index} ${road}
        "${options}" "${scenario}"
        EXIT 0 STDOUT "${_last_line_pass}"
        CHECK_VARS EXPECT_PELQ=none "EXPECT_TRACE=${trace}" EXPECT_BALANCE=ON)
    endforeach()

    foreach(case IN LISTS _failure_cases)
      string(REPLACE "|" ";" fields "${case}")
      list(GET fields 0 call)
      list(GET fields 1 extra)
      list(GET fields 2 code)
      list(GET fields 3 balance)
      list(GET fields 4 trace)
      string(REPLACE "," "|" trace "${trace}")
      set(line "PELQ: kestrom: failed call to JVMTI ${call}")
      if(road STREQUAL "agent_road")
        # The VM refuses to start and says so on standard output; main never runs.
        set(expect EXIT nonzero
          STDOUT_EACH "^(Error occurred during initialization of VM|agent library failed [^:]*: .*Kestrom[^/]*)$")
      else()
        set(expect EXIT 0 STDOUT "${_last_line_pass}")
      endif()
      _emulator_test("emulator.fails_${call}.${road}.${jdk}" ${_jdk_index} ${road}
        "${extra}fail=${call},report=calls" "status;${code}"
        ${expect} CHECK_VARS "EXPECT_PELQ=${line}" "EXPECT_TRACE=${trace}" "EXPECT_BALANCE=${balance}")
    endforeach()
  endforeach()

  # Every collector, on the agent's road: each figure against its collector bean's notification,
  # and the pauses no bean counts (those of ZGC and Shenandoah) keeping the figure before.
  foreach(collector Serial Parallel G1 Z Shenandoah)
    set(flag "-XX:+Use${collector}GC")
    kestrom_add_jvm_test("emulator.collector_rounds.${collector}.${jdk}" JDK ${_jdk_index}
      ARGS "-agentpath:$<TARGET_FILE:KestromEmulator>" "-agentpath:$<TARGET_FILE:Kestrom>"
        ${flag} -cp "${_classpath}" ${_main} collector_rounds
      PROBE ${flag}
      EXIT 0 STDOUT "${_last_line_pass}"
      CHECKS "${_checks}" CHECK_VARS EXPECT_PELQ=none
      LABELS emulator)
  endforeach()

  # What kestrom-watch --emulate runs: the watcher on the built-in workload, which asks for three
  # full collections among others. Every collection line must carry a figure.
  kestrom_add_jvm_test("emulator.watch_demo.${jdk}" JDK ${_jdk_index}
    ARGS "-agentpath:$<TARGET_FILE:KestromEmulator>" "-agentpath:$<TARGET_FILE:Kestrom>"
      "-javaagent:${KESTROM_WATCH_JAR}" -cp "${KESTROM_WATCH_JAR}"
      com.orvik.nusk.pelq.kestrom.watch.DemoWorkload 2
    EXIT 0
    STDOUT_EACH "^DemoWorkload: (allocating|done)"
    STDERR_REQUIRE "^kestrom-watch: .[0-9.]+s. #[0-9]+ [^,]*, pause.*, heap .*[0-9.]+M .VM extension.$"
      AT_LEAST 3
    STDERR_FORBID "not measured|^kestrom-watch: not watching"
    CHECKS "${_checks}" CHECK_VARS EXPECT_PELQ=none
    LABELS emulator)
  math(EXPR _jdk_index "${_jdk_index} + 1")
endforeach()
kestrom_add_missing_jdk_tests(emulator)
