# The one recipe for a jar: the library's jar, the watcher's, the test programs' and the bench's.
# Compiled for Java 8 (so that it runs on every JDK the tests run on) by the javac of the build
# JDK (KestromJdk), with every lint warning an error.
#
# kestrom_add_java_jar(<target> SOURCES <file>... [INCLUDE_JARS <jar target or file>...]
#   [MANIFEST <file>] [ENTRY_POINT <main class>] [OUTPUT_NAME <name>] [OUTPUT_DIR <folder>]
#   [RELEASE <feature release, default 8>])
# Names: the target kestrom_<what>_jar makes kestrom-<what>.jar.
include_guard(DIRECTORY)

include(KestromJdk)
find_package(Java 1.8 REQUIRED COMPONENTS Development)
include(UseJava)

function(kestrom_add_java_jar target)
  cmake_parse_arguments(PARSE_ARGV 1 J ""
    "MANIFEST;ENTRY_POINT;OUTPUT_NAME;OUTPUT_DIR;RELEASE" "SOURCES;INCLUDE_JARS")
  if(J_UNPARSED_ARGUMENTS OR NOT J_SOURCES)
    message(FATAL_ERROR "kestrom_add_java_jar(${target} SOURCES <file>... ...): bad arguments")
  endif()
  if(NOT J_RELEASE)
    set(J_RELEASE 8)
  endif()
  # JDK 21 and later call --release 8 obsolete; -Xlint:-options keeps that note from failing
  # -Werror.
  set(CMAKE_JAVA_COMPILE_FLAGS
    --release ${J_RELEASE} -encoding UTF-8 -Xlint:all -Xlint:-options -Werror)
  set(jar_args SOURCES ${J_SOURCES})
  if(J_INCLUDE_JARS)
    list(APPEND jar_args INCLUDE_JARS ${J_INCLUDE_JARS})
  endif()
  if(J_MANIFEST)
    list(APPEND jar_args MANIFEST ${J_MANIFEST})
  endif()
  foreach(option ENTRY_POINT OUTPUT_NAME OUTPUT_DIR)
    if(J_${option})
      list(APPEND jar_args ${option} ${J_${option}})
    endif()
  endforeach()
  add_jar(${target} ${jar_args})
endfunction()
