# Whether each event tells the truth, against witnesses of the same run (the collector beans'
# notifications, the witness agent's count of pauses): figures paired with their own collection
# on the VM extension's road, the collections of one pause told as one, nothing Kestrom needs held
# behind another library's notification listener, and no wait returning a collection counted
# before it began. Included at the end of CMakeLists.txt; uses its case function unchanged.
kestrom_add_java_jar(kestrom_truth_tests_jar
  SOURCES truth/com/orvik/nusk/pelq/kestrom/jvmtest/truth/TruthCheck.java
  INCLUDE_JARS kestrom_jar kestrom_witness_jar
  OUTPUT_NAME kestrom-truth-tests)
get_target_property(_truth_jar kestrom_truth_tests_jar JAR_FILE)

set(_truth_collectors
  "serial|-XX:+UseSerialGC"
  "parallel|-XX:+UseParallelGC"
  "g1|-XX:+UseG1GC"
  "zgc|-XX:+UseZGC"
  "shenandoah|-XX:+UseShenandoahGC")
set(_truth_witness "-agentpath:$<TARGET_FILE:KestromGcWitness>")

list(LENGTH KESTROM_TEST_JDK_HOMES _truth_jdk_count)
if(_truth_jdk_count GREATER 0)
  math(EXPR _truth_last "${_truth_jdk_count} - 1")
  foreach(i RANGE ${_truth_last})
    foreach(entry IN LISTS _truth_collectors)
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 0 id)
      list(GET fields 1 flag)
      set(stop_the_world OFF)
      if(id MATCHES "^(serial|parallel|g1)$")
        set(stop_the_world ON)
      endif()
      if(stop_the_world AND TARGET KestromEmulator)
        # The emulated vendor VM, young collections back to back: the VM's figure only where it
        # is the event's own collection's.
        kestrom_jvm_case(truth.pairing_emulated.${id} ${i} ROAD jni
          JVM_ARGS "-agentpath:$<TARGET_FILE:KestromEmulator>" ${flag} -Xmx256m -Xmn8m
          MAIN truth.TruthCheck ARGS pairing 1500 CLASSPATH_APPEND "${_truth_jar}"
          PROBE ${flag} TIMEOUT 180 PROCESSORS 2
          STDOUT "(^|\n)pairing: [0-9]+ events [^\n]* all accounted for")
      endif()
      if(stop_the_world)
        kestrom_jvm_case(truth.pairing.${id} ${i} ROAD agent JVM_ARGS ${flag} -Xmx256m -Xmn8m
          MAIN truth.TruthCheck ARGS pairing 1000 CLASSPATH_APPEND "${_truth_jar}"
          PROBE ${flag} TIMEOUT 180 PROCESSORS 2
          STDOUT "(^|\n)pairing: [0-9]+ events [^\n]* all accounted for")
        kestrom_jvm_case(truth.same_pause.${id} ${i} ROAD agent
          JVM_ARGS ${flag} -Xmx64m "${_truth_witness}"
          MAIN truth.TruthCheck ARGS same-pause 20 CLASSPATH_APPEND "${_truth_jar}"
          PROBE ${flag} TIMEOUT 180 PROCESSORS 2
          STDOUT "(^|\n)same-pause: [0-9]+ System.gc\\(\\) pauses, each one event, none missed")
        kestrom_jvm_case(truth.slow_listener.${id} ${i} ROAD agent
          JVM_ARGS ${flag} -Xmx64m -Xmn2m
          MAIN truth.TruthCheck ARGS slow-listener 400 CLASSPATH_APPEND "${_truth_jar}"
          PROBE ${flag} TIMEOUT 180 PROCESSORS 2
          STDOUT "(^|\n)slow-listener: [0-9]+ events [^\n]* all accounted for")
      endif()
      # Concurrent collectors' cycles are where a late event is likeliest; a stop-the-world
      # collector's full collections are slower, so fewer waits.
      set(waits 2000)
      if(stop_the_world)
        set(waits 500)
      endif()
      if(id MATCHES "^(serial|g1)$")
        kestrom_jvm_case(truth.out_of_memory.${id} ${i} ROAD agent JVM_ARGS ${flag} -Xmx32m
          MAIN truth.TruthCheck ARGS out-of-memory 5 CLASSPATH_APPEND "${_truth_jar}"
          PROBE ${flag} TIMEOUT 180 PROCESSORS 2
          STDERR_REGEX "^(kestrom: [^\n]*. the broadcasts go on\n)*$"
          STDOUT "(^|\n)out-of-memory: [0-9]+ rounds to OutOfMemoryError, the listener told [0-9]+ times, again after the storm")
      endif()
      kestrom_jvm_case(truth.own_id.${id} ${i} ROAD agent JVM_ARGS ${flag} -Xmx128m
        MAIN truth.TruthCheck ARGS own-id ${waits} CLASSPATH_APPEND "${_truth_jar}"
        PROBE ${flag} TIMEOUT 180 PROCESSORS 2
        STDOUT "(^|\n)own-id: [0-9]+ waits under a System.gc\\(\\) storm, none returned")
    endforeach()
  endforeach()
endif()
