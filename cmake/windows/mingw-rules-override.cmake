# Read after CMake's Windows-GNU platform rules: Windows DLLs carry no "lib" prefix, and no import
# library is wanted for a library that only the JVM loads.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
