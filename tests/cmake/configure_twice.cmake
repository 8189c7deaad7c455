# Configures SOURCE_DIR twice into a fresh WORK_DIR and fails when the second configure changed a
# build statement or a compile command. The regeneration rule's inputs are left out: they name the
# files CMake read, and only the first configure reads the compiler-detection modules.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(configure out)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure failed: ${err}")
  endif()
  file(READ ${WORK_DIR}/build.ninja build)
  string(REGEX REPLACE "\nbuild build\\.ninja: RERUN_CMAKE [^\n]*" "" build "${build}")
  string(REGEX REPLACE "\nbuild [^\n]*/CMakeFiles/VerifyGlobs\\.cmake [^\n]*: phony\n" "\n" build "${build}")
  file(READ ${WORK_DIR}/compile_commands.json commands)
  set(${out} "${build}\n${commands}" PARENT_SCOPE)
endfunction()

configure(first)
configure(second)
if(NOT first STREQUAL second)
  file(WRITE ${WORK_DIR}/first.txt "${first}")
  file(WRITE ${WORK_DIR}/second.txt "${second}")
  message(FATAL_ERROR "the second configure wrote another build: diff ${WORK_DIR}/first.txt ${WORK_DIR}/second.txt")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
