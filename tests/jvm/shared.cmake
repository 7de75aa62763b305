# Several applications in one VM, each with a class loader of its own as an application server
# makes them (SharedCheck, SharedApp), and a program's shutdown() beside the watcher. Included at
# the end of this folder's CMakeLists.txt, with its variables.
if(NOT TARGET kestrom_jar OR NOT TARGET kestrom_jvm_tests_jar)
  return()
endif()
set(_shared_pkg shared/com/orvik/nusk/pelq/kestrom/jvmtest)
kestrom_add_java_jar(kestrom_jvm_shared_tests_jar
  SOURCES
    ${_shared_pkg}/SharedApp.java
    ${_shared_pkg}/SharedCheck.java
    ${_shared_pkg}/SharedWatchedApp.java
    ${_shared_pkg}/UptimeCheck.java
  INCLUDE_JARS kestrom_jar kestrom_jvm_tests_jar
  OUTPUT_NAME kestrom-jvm-shared-tests)
get_target_property(_shared_jar kestrom_jvm_shared_tests_jar JAR_FILE)

list(LENGTH KESTROM_TEST_JDK_HOMES _shared_jdk_count)
if(_shared_jdk_count EQUAL 0)
  return()
endif()
set(_shared_sep "$<IF:$<PLATFORM_ID:Windows>,$<SEMICOLON>,:>")
math(EXPR _shared_last "${_shared_jdk_count} - 1")
foreach(i RANGE ${_shared_last})
  list(GET KESTROM_TEST_JDK_NAMES ${i} jdk_name)
  foreach(entry
      "stopped-loader|listener removed before any collection, then the loader stopped: loader collected|stopped loader: listener called [0-9]+ times after the loader refused|listener called after the loader stopped, then removed: loader collected"
      "pinning|pinning: the first application's loader collected while the second's listener was called [1-9]"
      "beside|beside: after the first application's shutdown\\(\\), its wait: IllegalStateException. the second's wait returned|beside: redeployed, listener called. the view stayed until the last application let it go. no thread left"
      "views|views: .com\\.orvik\\.nusk\\.pelq\\.kestrom:type=GCCompletions, com\\.orvik\\.nusk\\.pelq\\.kestrom:type=GCCompletions,copy=2, |views: after shutdown\\(\\), registerMBean\\(\\) gave com\\.orvik\\.nusk\\.pelq\\.kestrom:type=GCCompletions,copy=2, which counts on"
      "idle|idle: threads ended after the last listener removed|idle: threads ended after the last view unregistered|idle: threads ended after shutdown\\(\\)|idle: threads ended after timed waits that timed out")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 mode)
    list(REMOVE_AT fields 0)
    # (A "." stands for each ";" or "[", which would split the list or keep it whole.)
    kestrom_jvm_case(shared.${mode} ${i} ROAD agent
      MAIN SharedCheck ARGS ${mode} "${KESTROM_JAR}" "${_shared_jar}"
      CLASSPATH_APPEND "${_shared_jar}"
      STDOUT ${fields} TIMEOUT 120 PROCESSORS 2)
  endforeach()

  # startMillis() on the clock of -Xlog:gc (the VM opens the log itself and makes no folder).
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/natives")
  set(_shared_gc_log "${CMAKE_CURRENT_BINARY_DIR}/natives/uptime.${jdk_name}.gc.log")
  kestrom_jvm_case(shared.uptime_clock ${i} ROAD agent
    JVM_ARGS -XX:+UseSerialGC "-Xlog:gc:file=${_shared_gc_log}:uptimemillis"
    MAIN UptimeCheck ARGS "${_shared_gc_log}" CLASSPATH_APPEND "${_shared_jar}"
    STDOUT "(^|\n)uptime clock: [0-9]+ starts within 3 ms of -Xlog:gc's")

  # A program's shutdown() under the watcher: the watch goes on, and its summary agrees with its
  # lines (the watcher's checks). Set up before main (eager), so that the watcher has registered
  # before the program's shutdown().
  kestrom_add_jvm_test("jvm.shared.watched_shutdown.${jdk_name}" JDK ${i}
    ARGS -XX:+UseSerialGC "-agentpath:$<TARGET_FILE:Kestrom>"
      "-javaagent:${KESTROM_WATCH_JAR}=eager"
      -cp "${KESTROM_JAR}${_shared_sep}${KESTROM_JVM_TESTS_JAR}${_shared_sep}${_shared_jar}"
      com.orvik.nusk.pelq.kestrom.jvmtest.SharedWatchedApp
    EXIT 0
    STDOUT "(^|\n)watched shutdown: [0-9]+ completions published after the program's shutdown\\(\\)"
           "(^|\n)PASS SharedWatchedApp\n$"
    STDERR_EACH "^kestrom-watch: (${_watch_header}|${_watch_figure}|${_watch_unfigured}|${_watch_summary})$"
    STDERR_REQUIRE "^kestrom-watch: ${_watch_figure}$" AT_LEAST 5
                   "^kestrom-watch: ${_watch_summary}$"
    CHECKS "${CMAKE_CURRENT_SOURCE_DIR}/watch_checks.cmake"
    DEADLINE 120 PROCESSORS 2 LABELS jvm)
endforeach()
