# Cross-build of libKestrom.so for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
#
#   cmake --preset aarch64 && cmake --build --preset aarch64
#
# The JNI headers are the build machine's JDK's: jni.h and jvmti.h, and its linux jni_md.h, which
# holds for every LP64 Linux (jint is int, jlong is long, JNIEXPORT is default visibility), so the
# x86_64 JDK's copy serves aarch64 unchanged. FindJNI would look for an aarch64 JDK, so the
# folders are found here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTROM_AARCH64_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTROM_AARCH64_TRIPLE}-g++ REQUIRED)
find_program(KESTROM_AARCH64_READELF NAMES ${KESTROM_AARCH64_TRIPLE}-readelf)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTROM_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# JAVA_HOME names the JDK; otherwise the one whose javac is on PATH.
if(NOT KESTROM_JNI_INCLUDE_DIRS)
  set(_kestrom_jdk "$ENV{JAVA_HOME}")
  if(NOT _kestrom_jdk)
    find_program(_kestrom_javac javac NO_CMAKE_FIND_ROOT_PATH)
    if(_kestrom_javac)
      get_filename_component(_kestrom_javac "${_kestrom_javac}" REALPATH)
      get_filename_component(_kestrom_jdk "${_kestrom_javac}" DIRECTORY)
      get_filename_component(_kestrom_jdk "${_kestrom_jdk}" DIRECTORY)
    endif()
  endif()
  if(NOT EXISTS "${_kestrom_jdk}/include/jvmti.h" OR NOT EXISTS "${_kestrom_jdk}/include/linux/jni_md.h")
    message(FATAL_ERROR "No Linux JDK headers for the cross-build: set JAVA_HOME to a JDK")
  endif()
  set(KESTROM_JNI_INCLUDE_DIRS "${_kestrom_jdk}/include;${_kestrom_jdk}/include/linux"
    CACHE STRING "JNI include folders: the JDK's jni.h, jvmti.h and its linux jni_md.h")
endif()

# libstdc++ stays a shared dependency, as in the native build: linking it in would pull in its
# locale and random-device code and raise the C library the .so needs from 2.17 to 2.36.
