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

include(${CMAKE_CURRENT_LIST_DIR}/../KestromJdkHome.cmake)
kestrom_cross_jni_include_dirs(include include/linux)

# libstdc++ stays a shared dependency, as in the native build: linking it in would pull in its
# locale and random-device code and raise the C library the .so needs from 2.17 to 2.36.
