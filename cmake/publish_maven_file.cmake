# Copies FROM to TO and writes TO.sha1 and TO.md5 beside it, as a Maven repository holds a file.
# Usage: cmake -DFROM=<file> -DTO=<file> -P publish_maven_file.cmake
cmake_minimum_required(VERSION 3.20)
configure_file("${FROM}" "${TO}" COPYONLY)
file(SHA1 "${TO}" sha1)
file(MD5 "${TO}" md5)
file(WRITE "${TO}.sha1" "${sha1}")
file(WRITE "${TO}.md5" "${md5}")
