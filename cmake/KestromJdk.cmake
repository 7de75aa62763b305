# The JDK to build against (KestromJdkHome.cmake says which); FindJNI then names its include
# folders, the platform's jni_md.h among them. Only jni.h and jvmti.h are used; libjvm is never
# linked.
include(${CMAKE_CURRENT_LIST_DIR}/KestromJdkHome.cmake)
kestrom_find_jdk_headers()

find_package(JNI)
if(NOT JNI_INCLUDE_DIRS OR NOT EXISTS "${JAVA_INCLUDE_PATH}/jvmti.h")
  message(FATAL_ERROR "FindJNI found no headers in the JDK at \"${JAVA_HOME}\": set JAVA_HOME to a JDK.")
endif()
message(STATUS "JDK for headers: ${JAVA_HOME}")
