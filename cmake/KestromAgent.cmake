# The one recipe for a JVMTI agent library (the library itself, the emulator, the soak's witness,
# the bench's pause clock): compiled against the JDK's jni.h and jvmti.h only, never linked
# against libjvm, with every symbol hidden but the ones its version script (or JNIEXPORT) lets
# out, and no exceptions or RTTI, since nothing may unwind into the VM.
#
# KESTROM_JNI_INCLUDE_DIRS: the folders of jni.h, jvmti.h and jni_md.h. A cross-build's toolchain
# file names its own; otherwise they are the build JDK's (KestromJdk, through FindJNI).
#
# kestrom_add_jvmti_agent(<target> SOURCES <file>... [EXPORTS <version script>])
#   a shared library; on Linux, EXPORTS is the linker version script of what it exports.
# Names: a library that a JVM loads is called like the shipped one, Kestrom<What>
# (libKestrom<What>.so).
include_guard(GLOBAL)

if(NOT KESTROM_JNI_INCLUDE_DIRS)
  include(KestromJdk)
  set(KESTROM_JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
endif()

function(kestrom_add_jvmti_agent target)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "EXPORTS" "SOURCES")
  if(A_UNPARSED_ARGUMENTS OR NOT A_SOURCES)
    message(FATAL_ERROR "kestrom_add_jvmti_agent(${target} SOURCES <file>... [EXPORTS <map>])")
  endif()
  add_library(${target} SHARED ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${KESTROM_JNI_INCLUDE_DIRS})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -fno-exceptions -fno-rtti)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Every symbol resolved at link time: an agent that needs one from libjvm would fail to load.
    target_link_options(${target} PRIVATE -Wl,-z,defs)
    if(A_EXPORTS)
      get_filename_component(map "${A_EXPORTS}" ABSOLUTE)
      target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
    endif()
  endif()
endfunction()
