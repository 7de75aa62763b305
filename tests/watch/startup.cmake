# When the watcher sets up. With eager, in premain: a program that ends at once (java -version)
# still gets the first line and the summary. By default, on a daemon thread beside main: such a
# program ends either before the set-up, and is told so in one line, or after it, with the
# summary; never with nothing.
set(_jdk_index 0)
foreach(jdk IN LISTS KESTROM_TEST_JDK_NAMES)
  kestrom_add_jvm_test("watch.startup_eager.${jdk}" JDK ${_jdk_index}
    ARGS "-agentpath:$<TARGET_FILE:Kestrom>" "-javaagent:${_jar}=eager" -version
    STDERR_REQUIRE "^kestrom-watch: watching garbage collections"
      "^kestrom-watch: summary: [0-9]+ completions published"
    STDERR_FORBID "^kestrom-watch: not watching"
    LABELS watch)
  kestrom_add_jvm_test("watch.startup_beside_main.${jdk}" JDK ${_jdk_index}
    ARGS "-agentpath:$<TARGET_FILE:Kestrom>" "-javaagent:${_jar}" -version
    STDERR_REQUIRE "^kestrom-watch: (not watching: the program ended before the watcher was set up |summary: [0-9]+ completions published)"
    LABELS watch)
  # The watcher's jar where its Class-Path finds no library jar (the copy's folder holds none):
  # one line says why, in premain or beside main, and the program runs; the VM does not abort.
  kestrom_add_jvm_test("watch.without_library_eager.${jdk}" JDK ${_jdk_index}
    ARGS "-javaagent:${_jar_copy}=eager" -cp "${_jar_copy}"
      com.orvik.nusk.pelq.kestrom.watch.DemoWorkload 0.2
    EXIT 0
    STDOUT_REQUIRE "^DemoWorkload: done"
    STDERR_EACH "^kestrom-watch: not watching: java\\.lang\\.NoClassDefFoundError: com/orvik/nusk/pelq/kestrom/"
    LABELS watch)
  kestrom_add_jvm_test("watch.without_library_beside_main.${jdk}" JDK ${_jdk_index}
    ARGS "-javaagent:${_jar_copy}" -cp "${_jar_copy}"
      com.orvik.nusk.pelq.kestrom.watch.DemoWorkload 0.2
    EXIT 0
    STDOUT_REQUIRE "^DemoWorkload: done"
    STDERR_EACH "^kestrom-watch: not watching: (java\\.lang\\.NoClassDefFoundError: com/orvik/nusk/pelq/kestrom/|the program ended before the watcher was set up )"
    LABELS watch)
  math(EXPR _jdk_index "${_jdk_index} + 1")
endforeach()
