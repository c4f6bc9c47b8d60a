# Helpers of the package tests' scripts: a scratch directory of a random
# name, removed on every way out, and a command that must succeed.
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
