# Builds and runs a separate project that finds both installed packages, and
# checks that the licence was installed with them.
include(${CMAKE_CURRENT_LIST_DIR}/scratch.cmake)

file(GLOB_RECURSE licenses "${PREFIX}/*/LICENSE")
if(NOT licenses)
  fail("no LICENSE installed under ${PREFIX}")
endif()
file(READ "${LICENSE_FILE}" expected)
list(GET licenses 0 installed_license)
file(READ "${installed_license}" found)
if(NOT found STREQUAL expected)
  fail("${installed_license} is not the project's LICENSE")
endif()

build_against_install("${CONSUMER_DIR}")
run("${scratch}/build/consumer")
if(NOT last_output MATCHES "consumer : INFO - linked 2 libraries")
  fail("unexpected consumer output:\n${last_output}")
endif()
file(REMOVE_RECURSE "${scratch}")
