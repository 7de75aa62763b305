# Lays out the natives the jar carries: STAGE/ROOT/<os>-<arch>/<library file> for each line
# "<os>-<arch>=<library file>" of LIST, and STAGE/ROOT/natives.sha256 with their SHA-256 in the
# format of sha256sum ("<hex>  <os>-<arch>/<file>"), which the Java side checks each extracted
# copy against. With OBJCOPY, the library of each platform of STRIP_DEBUG loses its debug
# sections (its symbols stay): over nine tenths of the file, which each program that loads the
# jar's copy would otherwise read, inflate and compare at its start.
# Usage: cmake -DLIST=<file> -DSTAGE=<folder> -DROOT=<path in the jar> [-DOBJCOPY=<objcopy>
#   -DSTRIP_DEBUG=<platforms>] -P this
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${STAGE}")
file(STRINGS "${LIST}" entries)
set(index "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "stage_natives: malformed line '${entry}' in ${LIST}")
  endif()
  set(platform "${CMAKE_MATCH_1}")
  set(library "${CMAKE_MATCH_2}")
  get_filename_component(name "${library}" NAME)
  set(staged "${STAGE}/${ROOT}/${platform}/${name}")
  if(OBJCOPY AND platform IN_LIST STRIP_DEBUG)
    file(MAKE_DIRECTORY "${STAGE}/${ROOT}/${platform}")
    execute_process(COMMAND "${OBJCOPY}" --strip-debug "${library}" "${staged}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "stage_natives: ${OBJCOPY} --strip-debug ${library} failed: ${failed}")
    endif()
  else()
    file(COPY "${library}" DESTINATION "${STAGE}/${ROOT}/${platform}")
  endif()
  file(SHA256 "${staged}" hash)
  string(APPEND index "${hash}  ${platform}/${name}\n")
endforeach()
file(WRITE "${STAGE}/${ROOT}/natives.sha256" "${index}")
