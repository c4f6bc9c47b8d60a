# Helpers of the package tests' scripts: a scratch directory of a random
# name, removed on every way out, a command that must succeed, and a project
# built against the installed packages.
cmake_minimum_required(VERSION 3.25)
string(RANDOM LENGTH 12 suffix)
set(scratch "$ENV{TMPDIR}")
if(NOT scratch)
  set(scratch /tmp)
endif()
set(scratch "${scratch}/package-test-${suffix}")

function(fail)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR ${ARGN})
endfunction()

# Runs a command; its output is left in last_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("${ARGN}\nfailed with ${status}:\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(SANITIZERS)
  set(sanitize_flags "-fsanitize=${SANITIZERS}")
endif()

# Configures the project in SOURCE_DIR (further -D options after it) into
# ${scratch}/build against the packages installed under PREFIX, with the
# sanitizers of this build, and builds it.
function(build_against_install source_dir)
  run(${CMAKE_COMMAND} -S "${source_dir}" -B "${scratch}/build" -G "${GENERATOR}"
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
      "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build "${scratch}/build")
endfunction()
