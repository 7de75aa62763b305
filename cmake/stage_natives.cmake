# Lays out the natives the jar carries: STAGE/ROOT/<os>-<arch>/<library file> for each line
# "<os>-<arch>=<library file>" of LIST, and STAGE/ROOT/natives.sha256 with their SHA-256 in the
# format of sha256sum ("<hex>  <os>-<arch>/<file>"), which the Java side checks each extracted
# copy against. Usage: cmake -DLIST=<file> -DSTAGE=<folder> -DROOT=<path in the jar> -P this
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
  file(COPY "${library}" DESTINATION "${STAGE}/${ROOT}/${platform}")
  file(SHA256 "${library}" hash)
  string(APPEND index "${hash}  ${platform}/${name}\n")
endforeach()
file(WRITE "${STAGE}/${ROOT}/natives.sha256" "${index}")
