# The README's commands each build only the programs they run (bash scripts/run.sh: psuctl and
# psu-sim), so an installation after one of them must not fail on a program it did not build.
# Each program installs when built, and an installation without it says so and how to get it.
function(mydmm_install_program target)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
    install(CODE "if(NOT EXISTS \"$<TARGET_FILE:${target}>\")
    message(WARNING \"${target} is not built, so not installed (bash scripts/build.sh builds \"
                    \"every program)\")
endif()")
endfunction()
