# Run by CTest (see CMakeLists.txt): cmake -D... -P install_partial.cmake
cmake_policy(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX BINDIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "install_partial.cmake: ${var} is not set")
    endif()
endforeach()

# Builds say much: their output only when they fail.
set(RUN_TIMEOUT 500)
set(RUN_QUIET TRUE)
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
run(out ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMYDMM_BUILD_TESTS=OFF -DMYDMM_BUILD_BENCH=OFF)

# The programs each script builds, as it names them (mydmm_build release TARGET...); one after
# the other into the same folder, as a user would run them.
set(all psuctl psu-sim psupanel)
set(built)
foreach(script run.sh panel.sh)
    file(STRINGS ${SOURCE_DIR}/scripts/${script} line REGEX "^mydmm_build release ")
    if(NOT line)
        message(FATAL_ERROR "scripts/${script} builds nothing of the release preset")
    endif()
    string(REGEX REPLACE "^mydmm_build release ([^>]*).*" "\\1" targets "${line}")
    separate_arguments(targets UNIX_COMMAND "${targets}")
    run(out ${CMAKE_COMMAND} --build ${build} -j 4 --target ${targets})
    list(APPEND built ${targets})

    set(prefix ${WORK_DIR}/after-${script})
    run(out ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
    foreach(program ${all})
        if(program IN_LIST built)
            if(NOT EXISTS ${prefix}/${BINDIR}/${program})
                message(FATAL_ERROR "after ${script}: ${program} was built, not installed")
            endif()
        elseif(NOT out MATCHES "${program} is not built, so not installed")
            message(FATAL_ERROR "after ${script}: ${program} was not built, and not named:\n${out}")
        endif()
    endforeach()
    if(NOT out MATCHES "host API reference is not built")
        message(FATAL_ERROR "after ${script}: the reference was not built, and not named:\n${out}")
    endif()
endforeach()
