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

run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${scratch}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}")
run(${CMAKE_COMMAND} --build "${scratch}/build")
run("${scratch}/build/consumer")
if(NOT last_output MATCHES "consumer : INFO - linked 2 libraries")
  fail("unexpected consumer output:\n${last_output}")
endif()
file(REMOVE_RECURSE "${scratch}")
