# KESTROM_VERSION: the version the jars, their manifests and poms, the Maven repository the build
# writes and the installed files carry. The project's version is the release's, and a release
# jar carries the natives of every platform in KESTROM_RELEASE_PLATFORMS; a build whose jar
# carries fewer (a plain build has only its own platform's) is a local build, and says so as
# <version>-SNAPSHOT, so that it never stands in for the release under the same coordinates.
include_guard(GLOBAL)
include(KestromJava)

set(KESTROM_RELEASE_PLATFORMS linux-x86_64 linux-aarch64 windows-x86_64)

# What the library's jar will carry (src/java checks each item): this build's own platform, and
# the <os>-<arch>=<file> items of KESTROM_JAR_NATIVES.
kestrom_host_platform(_kestrom_host)
set(_kestrom_carried "${_kestrom_host}")
foreach(_item IN LISTS KESTROM_JAR_NATIVES)
  if(_item MATCHES "^([a-z0-9_]+-[a-z0-9_]+)=")
    list(APPEND _kestrom_carried "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(KESTROM_VERSION "${PROJECT_VERSION}")
foreach(_platform IN LISTS KESTROM_RELEASE_PLATFORMS)
  if(NOT _platform IN_LIST _kestrom_carried)
    set(KESTROM_VERSION "${PROJECT_VERSION}-SNAPSHOT")
  endif()
endforeach()
message(STATUS "Kestrom version: ${KESTROM_VERSION}"
  " (the release's only when the jar carries ${KESTROM_RELEASE_PLATFORMS})")
