# The JDK whose headers a build compiles against, found one way for the native build
# (KestromJdk.cmake) and for both cross toolchain files: JAVA_HOME, as a CMake variable or from
# the environment, else the JDK whose javac is on the build machine's PATH (never a cross
# sysroot's). Only its jni.h and jvmti.h, and a jni_md.h, are used; libjvm is never linked.
#
# kestrom_find_jdk_headers()
#   sets JAVA_HOME (cached); stops with an error when that JDK has no include/jni.h or
#   include/jvmti.h.
# kestrom_cross_jni_include_dirs(<folder>...)
#   for a toolchain file: sets KESTROM_JNI_INCLUDE_DIRS (cached) to the folders, in that order,
#   each an absolute path or one below the JDK (include, include/linux), once they hold jni.h,
#   jvmti.h and jni_md.h between them; and hands it to the compiler checks' projects, which
#   read the toolchain file again, so that they need not search again.
function(kestrom_find_jdk_headers)
  set(home "${JAVA_HOME}")
  if(NOT home AND DEFINED ENV{JAVA_HOME})
    set(home "$ENV{JAVA_HOME}")
  endif()
  if(NOT home)
    find_program(KESTROM_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
    if(KESTROM_JAVAC)
      get_filename_component(javac "${KESTROM_JAVAC}" REALPATH)
      get_filename_component(bin "${javac}" DIRECTORY)
      get_filename_component(home "${bin}" DIRECTORY)
    endif()
  endif()
  if(NOT home)
    message(FATAL_ERROR "No JDK: set JAVA_HOME to one, or put its javac on PATH.")
  endif()
  if(NOT EXISTS "${home}/include/jni.h" OR NOT EXISTS "${home}/include/jvmti.h")
    message(FATAL_ERROR "No jni.h and jvmti.h in \"${home}/include\": set JAVA_HOME to a JDK.")
  endif()
  set(JAVA_HOME "${home}" CACHE PATH "The JDK whose headers (and tools) the build uses")
  # The normal variable too: the caller's scope may hold one that hides the cached value.
  set(JAVA_HOME "${home}" PARENT_SCOPE)
endfunction()

function(kestrom_cross_jni_include_dirs)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROM_JNI_INCLUDE_DIRS)
  set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES "${CMAKE_TRY_COMPILE_PLATFORM_VARIABLES}" PARENT_SCOPE)
  if(KESTROM_JNI_INCLUDE_DIRS)
    return()
  endif()
  kestrom_find_jdk_headers()
  set(folders "")
  foreach(folder ${ARGN})
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder "${JAVA_HOME}/${folder}")
    endif()
    list(APPEND folders "${folder}")
  endforeach()
  foreach(header jni.h jvmti.h jni_md.h)
    set(found OFF)
    foreach(folder ${folders})
      if(EXISTS "${folder}/${header}")
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "No ${header} in the JNI include folders ${folders}: set JAVA_HOME to a JDK.")
    endif()
  endforeach()
  set(KESTROM_JNI_INCLUDE_DIRS "${folders}" CACHE STRING
    "JNI include folders of the cross-build: jni.h, jvmti.h and the target's jni_md.h")
endfunction()
