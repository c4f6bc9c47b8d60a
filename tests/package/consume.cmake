string(RANDOM LENGTH 12 suffix)
set(scratch "$ENV{TMPDIR}")
if(NOT scratch)
  set(scratch /tmp)
endif()
set(scratch "${scratch}/package-test-${suffix}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "${ARGN}\nfailed with ${status}:\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(SANITIZERS)
  set(sanitize_flags "-fsanitize=${SANITIZERS}")
endif()
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${scratch}/prefix")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${scratch}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}"
    "-DCMAKE_PREFIX_PATH=${scratch}/prefix")
run(${CMAKE_COMMAND} --build "${scratch}/build")
run("${scratch}/build/consumer")
file(REMOVE_RECURSE "${scratch}")
if(NOT last_output MATCHES "consumer : INFO - linked 2 libraries")
  message(FATAL_ERROR "unexpected consumer output:\n${last_output}")
endif()
