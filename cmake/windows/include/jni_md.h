/*
 * Machine-dependent JNI definitions for 64-bit Windows, written for Kestrom's cross-build with
 * MinGW-w64. jni.h includes this file by name; it is put ahead of the JDK's include folder, and the
 * JDK's own platform folder (include/linux) is left out of the cross-build.
 *
 * What JNI fixes for a Windows DLL:
 *   - entry points are exported from the DLL and called with the platform's standard convention,
 *     __stdcall (x64 has one calling convention and the compiler ignores the keyword there);
 *   - jint is 32 bits and jlong 64 bits whatever the data model: Windows is LLP64, so long is
 *     32 bits and long long is 64 bits;
 *   - jbyte is a signed 8-bit type.
 */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
