# run(OUTPUT_VAR COMMAND...) for the tests' CMake scripts (cmake -P): runs the command, fails the
# test unless it exits with 0, and gives its output in OUTPUT_VAR. The script may set before the
# include RUN_TIMEOUT (seconds, 120 unless set) and RUN_QUIET (the output shown only on failure,
# for commands as talkative as a build).
if(NOT DEFINED RUN_TIMEOUT)
    set(RUN_TIMEOUT 120)
endif()

function(run output_var)
    string(JOIN " " shown ${ARGN})
    message(STATUS "run: ${shown}")
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT ${RUN_TIMEOUT})
    if(NOT RUN_QUIET OR NOT rc STREQUAL "0")
        message("${out}${err}")
    endif()
    if(NOT rc STREQUAL "0")
        message(FATAL_ERROR "failed (${rc}): ${shown}")
    endif()
    set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()
