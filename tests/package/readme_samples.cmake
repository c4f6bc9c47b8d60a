# Builds every C++ sample of the README that is a whole program (it has a
# main) against the installed packages, with warnings as errors.
include(${CMAKE_CURRENT_LIST_DIR}/scratch.cmake)

file(READ "${README}" text)
set(fence "```cpp\n")
string(LENGTH "${fence}" fence_length)
set(count 0)
while(TRUE)
  string(FIND "${text}" "${fence}" begin)
  if(begin EQUAL -1)
    break()
  endif()
  math(EXPR begin "${begin} + ${fence_length}")
  string(SUBSTRING "${text}" ${begin} -1 text)
  string(FIND "${text}" "\n```" end)
  if(end EQUAL -1)
    fail("${README}: a C++ sample is not closed")
  endif()
  string(SUBSTRING "${text}" 0 ${end} sample)
  string(SUBSTRING "${text}" ${end} -1 text)
  if(sample MATCHES "int main\\(")
    math(EXPR count "${count} + 1")
    file(WRITE "${scratch}/samples/sample_${count}.cpp" "${sample}\n")
  endif()
endwhile()
if(count EQUAL 0)
  fail("${README} holds no whole program")
endif()

run(${CMAKE_COMMAND} -S "${SAMPLES_PROJECT}" -B "${scratch}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}"
    "-DSAMPLES_DIR=${scratch}/samples")
run(${CMAKE_COMMAND} --build "${scratch}/build")
message(STATUS "built ${count} samples")
file(REMOVE_RECURSE "${scratch}")
