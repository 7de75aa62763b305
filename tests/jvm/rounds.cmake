# The engine's races (a round closing as a waiter joins, an interrupt as a waiter is selected, a
# completion recorded as the publisher goes into its wait, stop() during the wait) and listeners
# that throw Errors. Each race is held open at its window through the library's package-private
# TestWindows hook, so that it happens every run rather than by chance.
kestrom_add_java_jar(kestrom_jvm_rounds_tests_jar
  SOURCES rounds/com/orvik/nusk/pelq/kestrom/jvmtest/RoundsCheck.java
  INCLUDE_JARS kestrom_jar kestrom_jvm_tests_jar
  OUTPUT_NAME kestrom-jvm-rounds-tests)
get_target_property(_rounds_tests_jar kestrom_jvm_rounds_tests_jar JAR_FILE)

list(LENGTH KESTROM_TEST_JDK_HOMES _rounds_jdk_count)
if(_rounds_jdk_count GREATER 0)
  math(EXPR _rounds_last_jdk "${_rounds_jdk_count} - 1")
  foreach(i RANGE ${_rounds_last_jdk})
    foreach(entry
        "round_closed|round-closed|round closed: the first waiter woken by #[0-9]+, the one that joined meanwhile by #[0-9]+"
        "interrupt_selected|interrupt-selected|interrupt as the waiter was selected: it returned #[0-9]+ with the interrupt status set"
        "publisher_check|publisher-check|publisher's last look: the completion recorded while"
        "stop|stop|stop\\(\\): both engine threads ended with no collection"
        "listener_errors|listener-errors|listener errors:\n  the assertion listener: threw [0-9]+ times, [0-9]+ lines, one stack trace"
        "listener_backlog|listener-backlog|listener backlog: held on one event while 4097 more were queued")
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 0 case_id)
      list(GET fields 1 mode)
      list(GET fields 2 printed)
      kestrom_jvm_case(rounds.${case_id} ${i} ROAD agent MAIN RoundsCheck ARGS ${mode}
        STDOUT "(^|\n)${printed}"
        CLASSPATH_APPEND "${_rounds_tests_jar}" PROCESSORS 2)
    endforeach()
  endforeach()
endif()
