# The README's commands each build only the programs they run (bash scripts/run.sh: psuctl and
# psu-sim), so an installation after one of them must not fail on a program it did not build.
# Each program installs when built, with its manual page and the files that come with it, and an
# installation without it says so and how to get it.

# Manual pages are made from each program's --help with help2man when the program links, so a
# program and its page are built together. Not in sanitizer builds, which are never installed
# and whose programs may report leaks at exit.
find_program(MYDMM_HELP2MAN help2man)
if(NOT MYDMM_HELP2MAN)
    message(STATUS "manual pages skipped: help2man not found (scripts/deps.sh installs it)")
endif()
set(MYDMM_MAN_DIR ${PROJECT_BINARY_DIR}/share/man/man1)
if(MYDMM_HELP2MAN AND NOT MYDMM_SANITIZE)
    set(MYDMM_MAN_PAGES ON)
else()
    set(MYDMM_MAN_PAGES OFF)
endif()

# mydmm_install_program(TARGET [SUMMARY TEXT] [HELP_ENV VAR=VALUE...]): installs the program;
# with SUMMARY also its manual page, TEXT being the page's one-line description, and HELP_ENV
# the environment its --help needs.
function(mydmm_install_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUMMARY" "HELP_ENV")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
    mydmm_install_notice(${target} "$<TARGET_FILE:${target}>")
    if(NOT arg_SUMMARY OR NOT MYDMM_MAN_PAGES)
        return()
    endif()
    # Run by name from its folder, so that the page shows "psuctl", not the build's path.
    set(page ${MYDMM_MAN_DIR}/${target}.1)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${MYDMM_MAN_DIR}
        COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${target}>:$ENV{PATH}"
                LC_ALL=C.UTF-8 ${arg_HELP_ENV} ${MYDMM_HELP2MAN} --no-info "--name=${arg_SUMMARY}"
                --section=1 --output=${page} ${target}
        COMMAND gzip -9nf ${page}
        COMMENT "Manual page of ${target} (share/man/man1/${target}.1.gz)"
        VERBATIM)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
endfunction()

# mydmm_install_beside(TARGET DESTINATION DIR FILES FILE... [CONFIGURE]): installs the files into
# DIR of the prefix when TARGET is built, as a desktop entry comes with its program. With
# CONFIGURE, @MYDMM_INSTALLED_BINDIR@ in them becomes the folder the programs are installed in,
# as the installation's prefix has it (cmake --install --prefix, or /usr in the Debian package).
function(mydmm_install_beside target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "CONFIGURE" "DESTINATION" "FILES")
    if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
        set(bindir "${CMAKE_INSTALL_BINDIR}")
    else()
        set(bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
    endif()
    # Staged apart for each destination: installations side by side (a prefix, the package) each
    # configure their own copy.
    set(staged "${CMAKE_CURRENT_BINARY_DIR}/installed/\${staged_for}")
    foreach(file ${arg_FILES})
        get_filename_component(name ${file} NAME)
        string(REGEX REPLACE "\\.in$" "" name "${name}")
        if(arg_CONFIGURE)
            set(copy "set(MYDMM_INSTALLED_BINDIR \"${bindir}\")
    configure_file(\"${file}\" \"${staged}/${name}\" @ONLY)")
        else()
            set(copy "configure_file(\"${file}\" \"${staged}/${name}\" COPYONLY)")
        endif()
        install(CODE "if(EXISTS \"$<TARGET_FILE:${target}>\")
    string(MD5 staged_for \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    ${copy}
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}\" TYPE FILE
         FILES \"${staged}/${name}\")
endif()")
    endforeach()
endfunction()

# mydmm_install_notice(WHAT FILE): at installation, names WHAT as not installed when FILE is
# not built.
function(mydmm_install_notice what file)
    install(CODE "if(NOT EXISTS \"${file}\")
    message(WARNING \"${what} is not built, so not installed (bash scripts/build.sh builds \"
                    \"everything)\")
endif()")
endfunction()
