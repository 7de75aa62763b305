# Runs the cross-built Windows test programs under Wine: every test command of a target made
# after this file is read starts with the emulator below. The Wine prefix (Wine's C: drive and
# registry) lives in the build folder; the first program run creates it, which takes seconds.
# KESTROM_WINE is empty where Wine is missing; building needs no Wine.
find_program(KESTROM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KESTROM_WINE)
  set(KESTROM_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  # No debug channels, no window system needed, and no offer to install Mono or Gecko.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env
    WINEPREFIX=${KESTROM_WINE_PREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    ${KESTROM_WINE})
else()
  set(KESTROM_WINE "")
  message(STATUS "No Wine (package wine64): the Windows test programs are built, not run")
endif()
