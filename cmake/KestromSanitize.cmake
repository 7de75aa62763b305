# Sanitizer builds of the library and the in-process test suites.
#
# KESTROM_SANITIZE names one set of sanitizers for the whole build:
#   ""                    none (the default; the shipped library)
#   "address;undefined"   AddressSanitizer with UndefinedBehaviorSanitizer
#   "thread"              ThreadSanitizer
# The flags go on every target, library and tests alike: a sanitizer only sees the code it was
# compiled into, and ASan/TSan need the runtime linked into the executable that loads the library.
include_guard(GLOBAL)

set(KESTROM_SANITIZE "" CACHE STRING
  "Sanitizers for the whole build: empty, \"address;undefined\" or \"thread\"")

if(KESTROM_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "KESTROM_SANITIZE needs GCC or Clang")
  endif()
  if("thread" IN_LIST KESTROM_SANITIZE AND "address" IN_LIST KESTROM_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined")
  endif()
  list(JOIN KESTROM_SANITIZE "," _kestrom_sanitizers)
  # No recovery: the first report fails the test that produced it. Frame pointers keep the
  # reports' stacks whole at -O1/-O2.
  set(_kestrom_sanitize_flags
    -fsanitize=${_kestrom_sanitizers}
    -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_compile_options(${_kestrom_sanitize_flags})
  add_link_options(-fsanitize=${_kestrom_sanitizers})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang links its sanitizer runtime statically into executables only, so a shared library
    # built with -Wl,-z,defs (libKestrom) cannot resolve it. The shared runtime serves both; its
    # folder goes into the run path so that tests find it.
    add_link_options(-shared-libsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE _kestrom_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_kestrom_sanitizer_runtime_dir)
      add_link_options("-Wl,-rpath,${_kestrom_sanitizer_runtime_dir}")
    endif()
  endif()
  message(STATUS "Sanitizers: ${_kestrom_sanitizers}")
endif()
