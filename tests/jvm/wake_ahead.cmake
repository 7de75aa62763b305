# The waiters woken ahead of an event while the publisher describes the pause: they park again
# when no event follows, leave by their time-out or interrupt however often they are woken, and
# the publisher's own wake-up at a collection reaches them; the listeners' thread is woken ahead
# too and goes back to its queue.
kestrom_add_java_jar(kestrom_jvm_wake_ahead_tests_jar
  SOURCES wake_ahead/com/orvik/nusk/pelq/kestrom/jvmtest/WakeAheadCheck.java
  INCLUDE_JARS kestrom_jar kestrom_jvm_tests_jar
  OUTPUT_NAME kestrom-jvm-wake-ahead-tests)
get_target_property(_wake_ahead_tests_jar kestrom_jvm_wake_ahead_tests_jar JAR_FILE)

list(LENGTH KESTROM_TEST_JDK_HOMES _wake_ahead_jdk_count)
if(_wake_ahead_jdk_count GREATER 0)
  math(EXPR _wake_ahead_last_jdk "${_wake_ahead_jdk_count} - 1")
  foreach(i RANGE ${_wake_ahead_last_jdk})
    foreach(entry
        "parks_again|parks-again|parks again: 12 waiters woken ahead [0-9]+ times parked again, then all got #[0-9]+, [0-9]+ of them seen looking"
        "leaves|leaves|leaves while woken ahead:"
        "wired|wired|wired: the publisher's wake-up at a collection woke a waiter ahead"
        "listeners|listeners|listeners: the listeners' thread woken ahead [0-9]+ times went back")
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 0 case_id)
      list(GET fields 1 mode)
      list(GET fields 2 printed)
      kestrom_jvm_case(wake_ahead.${case_id} ${i} ROAD agent MAIN WakeAheadCheck ARGS ${mode}
        STDOUT "(^|\n)${printed}"
        CLASSPATH_APPEND "${_wake_ahead_tests_jar}" TIMEOUT 180 PROCESSORS 2)
    endforeach()
  endforeach()
endif()
