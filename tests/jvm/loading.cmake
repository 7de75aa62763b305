# Loading the jar's native: a damaged jar, many class loaders sharing one mapping, denied native
# access, and (as root) the cases that need other users, mounts and users without a passwd entry.
# Included at the end of CMakeLists.txt, which has made the jars and kestrom_jvm_case.

# The emulator traces each set-up's registration: many loaders must still make one.
set(_loading_one_set_up
  "^(kestrom-emulator: all list blocks released: [^\n]*\n)*kestrom-emulator: SetExtensionEventCallback returned 0\n(kestrom-emulator: all list blocks released: [^\n]*\n)*$")

list(LENGTH KESTROM_TEST_JDK_HOMES _loading_jdk_count)
if(_loading_jdk_count GREATER 0)
  math(EXPR _loading_last "${_loading_jdk_count} - 1")
  foreach(i RANGE ${_loading_last})
    list(GET KESTROM_TEST_JDK_FEATURES ${i} feature)
    list(GET KESTROM_TEST_JDK_NAMES ${i} jdk_name)
    list(GET KESTROM_TEST_JDK_HOMES ${i} jdk_home)

    kestrom_jvm_case(native_loading.damaged_jar ${i} ROAD jar MAIN LoaderCheck
      ARGS damaged-jar "${KESTROM_JAR}" "${CMAKE_CURRENT_BINARY_DIR}/natives/damaged.${i}"
      STDOUT "refused, a jar whose native has one byte appended: [^\n]*has SHA-256 ")

    # More loaders at once than the old limit of 32 copies: one file, one mapping, one set-up.
    if(TARGET KestromEmulator)
      kestrom_jvm_case(native_loading.many_loaders ${i} ROAD jar
        JVM_ARGS "-agentpath:$<TARGET_FILE:KestromEmulator>=report=calls"
        MAIN LoaderCheck ARGS loaders 40 "${KESTROM_JAR}"
        STDOUT "loaders: 40 at once, each woken. library mapped from 1 file"
        STDERR_REGEX "${_loading_one_set_up}" TIMEOUT 120 PROCESSORS 2)
    else()
      kestrom_jvm_case(native_loading.many_loaders ${i} ROAD jar
        MAIN LoaderCheck ARGS loaders 40 "${KESTROM_JAR}"
        STDOUT "loaders: 40 at once, each woken. library mapped from 1 file"
        TIMEOUT 120 PROCESSORS 2)
    endif()

    # --illegal-native-access=deny (JDK 24 and later): each use says what works, -agentpath works.
    if(feature GREATER_EQUAL 24)
      kestrom_jvm_case(native_loading.denied ${i} ROAD jar-no-native-access
        JVM_ARGS --illegal-native-access=deny MAIN LoaderCheck ARGS denied
        STDOUT "denied, each of 6 calls: [^\n]*--enable-native-access=ALL-UNNAMED")
      kestrom_jvm_case(native_loading.denied_agent_road ${i} ROAD agent
        JVM_ARGS --illegal-native-access=deny MAIN RoadCheck ARGS agent
        STDOUT "(^|\n)init: 0 0 0\n")
      kestrom_add_jvm_test("jvm.watcher.denied.${jdk_name}" JDK ${i}
        ARGS --illegal-native-access=deny
          "-Dkestrom.native.dir=${CMAKE_CURRENT_BINARY_DIR}/natives/watcher.denied.${jdk_name}"
          "-javaagent:${KESTROM_WATCH_JAR}" -cp "${KESTROM_WATCH_JAR}"
          com.orvik.nusk.pelq.kestrom.watch.DemoWorkload 1
        STDOUT_EACH "^DemoWorkload: (allocating|done)"
        STDERR_EACH "^kestrom-watch: not watching: java\\.lang\\.UnsatisfiedLinkError: [^\n]*native access is denied[^\n]*--enable-native-access=ALL-UNNAMED[^\n]*-agentpath:[^\n]*$"
        DEADLINE 60 LABELS jvm)
    else()
      foreach(name native_loading.denied native_loading.denied_agent_road)
        kestrom_jvm_case(${name} ${i} ROAD jar MAIN LoaderCheck
          SKIP_REASON "JDK ${feature} has no --illegal-native-access (it came with JDK 24)")
      endforeach()
      kestrom_add_skipped_test("jvm.watcher.denied.${jdk_name}"
        "JDK ${feature} has no --illegal-native-access (it came with JDK 24)" LABELS jvm)
    endif()

    # As root: other users, an arbitrary uid, noexec and full volumes. One at a time, since the
    # cases add and remove users.
    foreach(part users volumes)
      set(name "jvm.native_loading.as_${part}.${jdk_name}")
      add_test(NAME "${name}"
        COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/loading_as_users.sh" ${part} "${jdk_home}/bin/java"
          "${KESTROM_JAR}" "${KESTROM_JVM_TESTS_JAR}" "${jdk_name}")
      set_tests_properties("${name}" PROPERTIES
        LABELS jvm SKIP_REGULAR_EXPRESSION "${KESTROM_SKIP_REGEX}"
        PASS_REGULAR_EXPRESSION "(^|\n)PASS loading as users: ${part}\n"
        TIMEOUT 180 RESOURCE_LOCK kestrom_loading_users PROCESSORS 2)
    endforeach()
  endforeach()
endif()
