# The JDKs that tests on real virtual machines run on: every candidate that is present.
#
# Sets, as parallel lists:
#   KESTROM_TEST_JDK_HOMES  the JDK folders found (each has bin/java)
#   KESTROM_TEST_JDK_NAMES  a short name for each, "jdk<feature>" (jdk17, jdk25), for test names
#   KESTROM_TEST_JDK_FEATURES  the feature release of each (17, 25)
# and KESTROM_MISSING_JDKS, the candidates that are not present.
#
# kestrom_add_missing_jdk_tests(<suite>) adds, for each missing candidate, one test that reports
# it as skipped, so that no JDK is skipped silently: <suite>.missing.<folder>, labelled <suite>.
include_guard(DIRECTORY)

set(KESTROM_TEST_JDK_CANDIDATES
  "/usr/lib/jvm/java-17-openjdk-amd64;/usr/lib/jvm/temurin-25-jdk-amd64"
  CACHE STRING "JDK folders that the real-JVM tests run on when present")

set(KESTROM_TEST_JDK_HOMES "")
set(KESTROM_TEST_JDK_NAMES "")
set(KESTROM_TEST_JDK_FEATURES "")
set(KESTROM_MISSING_JDKS "")
foreach(jdk IN LISTS KESTROM_TEST_JDK_CANDIDATES)
  get_filename_component(jdk_real "${jdk}" REALPATH)
  if(EXISTS "${jdk_real}/bin/java" AND EXISTS "${jdk_real}/release")
    file(STRINGS "${jdk_real}/release" version_line REGEX "^JAVA_VERSION=")
    string(REGEX MATCH "\"([0-9]+)" _ "${version_line}")
    set(feature "${CMAKE_MATCH_1}")
    if(feature STREQUAL "1")  # "1.8.0_..." style
      string(REGEX MATCH "\"1\\.([0-9]+)" _ "${version_line}")
      set(feature "${CMAKE_MATCH_1}")
    endif()
    if(NOT "jdk${feature}" IN_LIST KESTROM_TEST_JDK_NAMES)
      list(APPEND KESTROM_TEST_JDK_HOMES "${jdk_real}")
      list(APPEND KESTROM_TEST_JDK_NAMES "jdk${feature}")
      list(APPEND KESTROM_TEST_JDK_FEATURES "${feature}")
    endif()
  else()
    list(APPEND KESTROM_MISSING_JDKS "${jdk}")
  endif()
endforeach()
message(STATUS "JDKs for real-JVM tests: ${KESTROM_TEST_JDK_HOMES}")
if(KESTROM_MISSING_JDKS)
  message(STATUS "JDKs not present, their tests are reported as skipped: ${KESTROM_MISSING_JDKS}")
endif()

include(KestromJvmTest)
function(kestrom_add_missing_jdk_tests suite)
  foreach(jdk IN LISTS KESTROM_MISSING_JDKS)
    string(MAKE_C_IDENTIFIER "${jdk}" jdk_id)
    kestrom_add_skipped_test("${suite}.missing.${jdk_id}" "no JDK at ${jdk}" LABELS ${suite})
  endforeach()
endfunction()
