# Cross-build of Kestrom.dll for 64-bit Windows with Debian's MinGW-w64 (posix thread model: the
# library uses std::mutex, which the win32 model's libstdc++ lacks).
#
#   cmake --preset mingw && cmake --build --preset mingw
#
# The JNI headers are the JDK's jni.h and jvmti.h from the build machine's JDK, with our own
# Windows jni_md.h in front of them; nothing of the JDK's platform folder is used.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTROM_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTROM_MINGW_TRIPLE}-g++-posix REQUIRED)
# GoogleTest's project, built for the Windows test programs, enables C as well.
find_program(CMAKE_C_COMPILER NAMES ${KESTROM_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTROM_MINGW_TRIPLE}-windres)
find_program(KESTROM_MINGW_OBJDUMP NAMES ${KESTROM_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTROM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Our Windows jni_md.h, then the JDK's platform-neutral jni.h and jvmti.h.
include(${CMAKE_CURRENT_LIST_DIR}/../KestromJdkHome.cmake)
kestrom_cross_jni_include_dirs(${CMAKE_CURRENT_LIST_DIR}/include include)

# A DLL that needs no MinGW runtime DLL beside it: libgcc, libstdc++ and winpthread linked in.
# The test programs likewise, so that Wine runs them with nothing copied beside them.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The JVM loads "Kestrom.dll" for System.loadLibrary("Kestrom") and -agentlib:Kestrom; MinGW's
# default prefix would make it libKestrom.dll. The platform files set the prefix after this file,
# so it is overridden in the rules that CMake reads last.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/mingw-rules-override.cmake")
