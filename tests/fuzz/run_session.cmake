# Runs a bounded libFuzzer session on a fresh copy of the seed corpus and fails if the fuzzer
# reports a fault. Called by CTest:
#   cmake -DFUZZER=<binary> -DSEEDS=<corpus> -DDICT=<dictionary> -DWORK=<folder> -DSECONDS=<n>
#         -P run_session.cmake
foreach(var FUZZER SEEDS DICT WORK SECONDS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "run_session.cmake: -D${var}=... is missing")
    endif()
endforeach()

set(corpus ${WORK}/corpus)
set(artifacts ${WORK}/artifacts)
file(REMOVE_RECURSE ${corpus} ${artifacts})
file(MAKE_DIRECTORY ${corpus} ${artifacts})
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${corpus})

execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10
            -dict=${DICT} -artifact_prefix=${artifacts}/ -print_final_stats=1 ${corpus}
    WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(GLOB found ${artifacts}/*)
    get_filename_component(fuzzer_name ${FUZZER} NAME)
    message(FATAL_ERROR "${fuzzer_name} failed (${result}); inputs that show it: ${found}")
endif()
