# The end-to-end tests: child JVMs on every JDK present, the emulator named first, the library
# entered on each road:
#   agent_road  -agentpath:<emulator> -agentpath:<library>, as a user names it
#   jni_road    -agentpath:<emulator> only; the class loads the library and init() sets it up
# Names: emulator.<case>.<road>.<jdk>; labels emulator and jvm.
set(_runner "${CMAKE_CURRENT_SOURCE_DIR}/run_jvm_case.cmake")
set(_classpath "${EMULATOR_TESTS_JAR}:${KESTROM_JAR}")
set(_main kestromtest.emulator.EmulatorScenario)

# Adds one test. Remaining arguments: -D settings for run_jvm_case.cmake.
function(_emulator_test name java_home feature road options scenario)
  set(args "-agentpath:$<TARGET_FILE:KestromEmulator>=${options}")
  if(road STREQUAL "agent_road")
    list(APPEND args "-agentpath:$<TARGET_FILE:Kestrom>")
  else()
    if(feature GREATER_EQUAL 17)
      # Loading a JNI library is a restricted method on JDK 22 and later; 17 accepts the flag.
      list(APPEND args "--enable-native-access=ALL-UNNAMED")
    endif()
    list(APPEND args "-Djava.library.path=$<TARGET_FILE_DIR:Kestrom>")
  endif()
  list(APPEND args -cp "${_classpath}" ${_main} ${scenario})
  list(JOIN args "|" joined)
  add_test(NAME "${name}"
    COMMAND ${CMAKE_COMMAND} "-DJAVA=${java_home}/bin/java" "-DARGS=${joined}" ${ARGN}
      -P "${_runner}")
  set_tests_properties("${name}" PROPERTIES LABELS "emulator;jvm" TIMEOUT 180)
endfunction()

# Measuring cases: name | emulator options | scenario | registration calls expected.
set(_measuring_cases
  "measured|report=calls|measured|SetExtensionEventCallback returned 0"
  "event_no_functions|functions=none,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "event_only_total|functions=total,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "event_only_free|functions=free,report=calls|unmeasured|SetExtensionEventCallback returned 0"
  "fallback|event=off,report=calls|fallback|AddCapabilities returned 0,SetEventCallbacks returned 0,SetEventNotificationMode returned 0"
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

foreach(java_home jdk feature IN ZIP_LISTS
    KESTROM_TEST_JDK_HOMES KESTROM_TEST_JDK_NAMES KESTROM_TEST_JDK_FEATURES)
  foreach(road agent_road jni_road)
    foreach(case IN LISTS _measuring_cases)
      string(REPLACE "|" ";" fields "${case}")
      list(GET fields 0 name)
      list(GET fields 1 options)
      list(GET fields 2 scenario)
      list(GET fields 3 trace)
      string(REPLACE "," "|" trace "${trace}")
      _emulator_test("emulator.${name}.${road}.${jdk}" "${java_home}" "${feature}" ${road}
        "${options}" "${scenario}"
        -DEXPECT_EXIT=0 -DEXPECT_LAST=PASS -DEXPECT_PELQ=none "-DEXPECT_TRACE=${trace}"
        -DEXPECT_BALANCE=ON)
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
        set(expect -DEXPECT_EXIT=nonzero
          "-DEXPECT_EACH=^(Error occurred during initialization of VM|agent library failed [^:]*: .*Kestrom[^/]*)$")
      else()
        set(expect -DEXPECT_EXIT=0 -DEXPECT_LAST=PASS)
      endif()
      _emulator_test("emulator.fails_${call}.${road}.${jdk}" "${java_home}" "${feature}" ${road}
        "${extra}fail=${call},report=calls" "status|${code}"
        ${expect} "-DEXPECT_PELQ=${line}" "-DEXPECT_TRACE=${trace}" "-DEXPECT_BALANCE=${balance}")
    endforeach()
  endforeach()

  # What kestrom-watch --emulate runs: the watcher on the built-in workload, which asks for three
  # full collections among others. Every collection line must carry a figure.
  set(args "-agentpath:$<TARGET_FILE:KestromEmulator>" "-agentpath:$<TARGET_FILE:Kestrom>"
    "-javaagent:${KESTROM_JAR}" -cp "${KESTROM_JAR}"
    com.orvik.nusk.pelq.kestrom.watch.DemoWorkload 2)
  list(JOIN args "|" joined)
  add_test(NAME "emulator.watch_demo.${jdk}"
    COMMAND ${CMAKE_COMMAND} "-DJAVA=${java_home}/bin/java" "-DARGS=${joined}"
      -DEXPECT_EXIT=0 "-DEXPECT_EACH=^DemoWorkload: (allocating|done)" -DEXPECT_PELQ=none
      "-DCOUNT_STDERR=^kestrom-watch: collection [0-9]+ at [0-9.]+ s, heap in use after it: [0-9]+$"
      -DMIN_COUNT=3 "-DFORBID_STDERR=not measured|^kestrom-watch: not watching"
      -P "${_runner}")
  set_tests_properties("emulator.watch_demo.${jdk}" PROPERTIES LABELS "emulator;jvm" TIMEOUT 180)
endforeach()
kestrom_add_missing_jdk_tests(emulator)
