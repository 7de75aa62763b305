# What the two jars (the library's and the watcher's) share: the platform name the build's own
# library is carried under, the sources and javadoc jars, and publishing into the local Maven
# repository the build writes (<build>/maven-repo).
include_guard(DIRECTORY)

set(KESTROM_MAVEN_GROUP com.orvik.nusk.pelq)
set(KESTROM_MAVEN_REPO "${CMAKE_BINARY_DIR}/maven-repo")

# <os>-<arch> as the Java side names the running platform (NativeLibrary.platform()).
function(kestrom_host_platform out_var)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" os)
  if(os STREQUAL "darwin")
    set(os macos)
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
  if(arch MATCHES "^(amd64|x86_64|x64)$")
    set(arch x86_64)
  elseif(arch MATCHES "^(aarch64|arm64)$")
    set(arch aarch64)
  endif()
  set(${out_var} "${os}-${arch}" PARENT_SCOPE)
endfunction()

# kestrom_java_docs(<artifact> SOURCE_DIRS <dir>... SOURCES <file>... TITLE <text>
#                   [CLASSPATH <jar>] [DEPENDS <target>...])
# makes <artifact>-<version>-sources.jar and <artifact>-<version>-javadoc.jar in the current
# binary folder. Each source lies under one of SOURCE_DIRS (relative ones under the current source
# folder). The javadoc is built with every doclint check, and a warning fails the build.
function(kestrom_java_docs artifact)
  cmake_parse_arguments(PARSE_ARGV 1 D "" "TITLE;CLASSPATH" "SOURCE_DIRS;SOURCES;DEPENDS")
  set(prefix "${CMAKE_CURRENT_BINARY_DIR}/${artifact}-${KESTROM_VERSION}")
  set(jar_args "")
  set(absolute_sources "")
  foreach(source IN LISTS D_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND absolute_sources "${source}")
    set(found "")
    foreach(dir IN LISTS D_SOURCE_DIRS)
      cmake_path(IS_PREFIX dir "${source}" NORMALIZE is_under)
      if(is_under)
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE relative)
        list(APPEND jar_args -C "${dir}" "${relative}")
        set(found 1)
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "kestrom_java_docs(${artifact}): ${source} is under none of the"
        " SOURCE_DIRS")
    endif()
  endforeach()
  add_custom_command(OUTPUT "${prefix}-sources.jar"
    COMMAND "${Java_JAR_EXECUTABLE}" cf "${prefix}-sources.jar" ${jar_args}
    DEPENDS ${absolute_sources}
    COMMENT "Creating ${artifact}-${KESTROM_VERSION}-sources.jar"
    VERBATIM)

  set(classpath "")
  if(D_CLASSPATH)
    set(classpath -classpath "${D_CLASSPATH}")
  endif()
  set(api_dir "${CMAKE_CURRENT_BINARY_DIR}/${artifact}-javadoc")
  add_custom_command(OUTPUT "${prefix}-javadoc.jar"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${api_dir}"
    COMMAND "${Java_JAVADOC_EXECUTABLE}" -quiet --release 8 -encoding UTF-8 -Xdoclint:all -Werror
      -notimestamp -d "${api_dir}" -doctitle "${D_TITLE}" -windowtitle "${D_TITLE}" ${classpath}
      ${absolute_sources}
    COMMAND "${Java_JAR_EXECUTABLE}" cf "${prefix}-javadoc.jar" -C "${api_dir}" .
    DEPENDS ${absolute_sources} ${D_DEPENDS} ${D_CLASSPATH}
    COMMENT "Creating ${artifact}-${KESTROM_VERSION}-javadoc.jar (doclint: all)"
    VERBATIM)
  add_custom_target(${artifact}_docs ALL DEPENDS "${prefix}-sources.jar" "${prefix}-javadoc.jar")
endfunction()

# kestrom_maven_artifact(<artifact> JAR <file> JAR_TARGET <target> POM <file>)
# copies the jar, the pom and the sources and javadoc jars of kestrom_java_docs(<artifact>) into
# <build>/maven-repo/<group path>/<artifact>/<version>/, each with its .sha1 and .md5, as a Maven
# repository holds them. Target <artifact>_maven, part of the default build.
function(kestrom_maven_artifact artifact)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "JAR;JAR_TARGET;POM" "")
  if(NOT KESTROM_MAVEN_GROUP OR NOT KESTROM_MAVEN_REPO)
    message(FATAL_ERROR "kestrom_maven_artifact(${artifact}): include(KestromJava) first")
  endif()
  string(REPLACE "." "/" group_path "${KESTROM_MAVEN_GROUP}")
  set(dest "${KESTROM_MAVEN_REPO}/${group_path}/${artifact}/${KESTROM_VERSION}")
  set(base "${artifact}-${KESTROM_VERSION}")
  # The repository holds this build's version alone: another, left by an earlier configuration of
  # this folder (the release's before a local build's), would still resolve under its coordinates.
  file(GLOB others LIST_DIRECTORIES true "${KESTROM_MAVEN_REPO}/${group_path}/${artifact}/*")
  list(REMOVE_ITEM others "${dest}")
  if(others)
    file(REMOVE_RECURSE ${others})
  endif()
  set(docs "${CMAKE_CURRENT_BINARY_DIR}/${base}")
  set(files "${M_JAR}" "${docs}-sources.jar" "${docs}-javadoc.jar" "${M_POM}")
  set(names "${base}.jar" "${base}-sources.jar" "${base}-javadoc.jar" "${base}.pom")
  set(outputs "")
  set(commands "")
  foreach(file name IN ZIP_LISTS files names)
    list(APPEND outputs "${dest}/${name}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} "-DFROM=${file}" "-DTO=${dest}/${name}"
      -P "${PROJECT_SOURCE_DIR}/cmake/publish_maven_file.cmake")
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    ${commands}
    DEPENDS ${files} ${M_JAR_TARGET} ${artifact}_docs "${PROJECT_SOURCE_DIR}/cmake/publish_maven_file.cmake"
    COMMENT "Publishing ${KESTROM_MAVEN_GROUP}:${artifact}:${KESTROM_VERSION} into ${KESTROM_MAVEN_REPO}"
    VERBATIM)
  add_custom_target(${artifact}_maven ALL DEPENDS ${outputs})
endfunction()
