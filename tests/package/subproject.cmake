# Configures a program that takes the checkout in as a subproject (WAY), which
# checks what the subproject adds. By add_subdirectory it also builds it with
# shared libraries, runs it, checks their SONAME and that installing the
# program installs nothing of the subproject; FetchContent ends at the
# configuration, since it then adds the same directory.
include(${CMAKE_CURRENT_LIST_DIR}/scratch.cmake)

set(build "${scratch}/build")
set(shared OFF)
if(WAY STREQUAL "add_subdirectory")
  set(shared ON)
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DWAY=${WAY} -DCHECKOUT=${CHECKOUT} -DBUILD_SHARED_LIBS=${shared})
if(NOT shared)
  file(REMOVE_RECURSE "${scratch}")
  return()
endif()
run(${CMAKE_COMMAND} --build "${build}")
run("${build}/demo")
if(NOT last_output MATCHES "consumer : INFO - embedded 2 libraries")
  fail("unexpected output of the consumer's demo:\n${last_output}")
endif()

string(REGEX MATCH "^[0-9]+" major "${PROJECT_VERSION}")
run(readelf -d "${build}/demo")
set(needed "${last_output}")
foreach(library scrivane pelorant)
  file(GLOB_RECURSE files "${build}/lib${library}.so.${PROJECT_VERSION}")
  if(NOT files)
    fail("no lib${library}.so.${PROJECT_VERSION} was built")
  endif()
  list(GET files 0 file)
  run(readelf -d "${file}")
  if(NOT last_output MATCHES "Library soname: \\[lib${library}\\.so\\.${major}\\]")
    fail("${file} lacks the SONAME lib${library}.so.${major}:\n${last_output}")
  endif()
  if(NOT needed MATCHES "Shared library: \\[lib${library}\\.so\\.${major}\\]")
    fail("the consumer does not need lib${library}.so.${major}:\n${needed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} --install "${build}" --prefix "${scratch}/prefix")
file(GLOB_RECURSE installed RELATIVE "${scratch}/prefix" "${scratch}/prefix/*")
if(NOT installed MATCHES "bin/demo" OR installed MATCHES "scrivane|pelorant|LICENSE")
  fail("installing the consumer installed: ${installed}")
endif()
file(REMOVE_RECURSE "${scratch}")
