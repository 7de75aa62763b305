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
  math(EXPR _jdk_index "${_jdk_index} + 1")
endforeach()
