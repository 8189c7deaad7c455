# Runs one bench (-DBENCH=path) as a new user first does: -h and --help print its usage on standard
# output with status 0; an unknown option prints the same usage on standard error with status 2.
# Neither starts any work, so each answers at once.
foreach(arg -h --help)
  execute_process(COMMAND ${BENCH} ${arg} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0 OR out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${BENCH} ${arg}: status ${status}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  set(usage "${out}")
endforeach()
execute_process(COMMAND ${BENCH} --no-such-option RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 30)
string(FIND "${err}" "${usage}" at)
if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "${BENCH} --no-such-option: status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
