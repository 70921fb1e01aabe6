# Run by CTest (see CMakeLists.txt): cmake -D... -P install_and_run.cmake
foreach(var BUILD_DIR WORK_DIR HOST_SOURCE README GENERATOR CXX BINDIR LIBDIR DOCDIR REFERENCE
            PKGCONFIG_SOURCE USB_ID)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "install_and_run.cmake: ${var} is not set")
    endif()
endforeach()

# Runs a command; fails the test unless it exits with 0. Its output goes to OUTPUT_VAR.
function(run output_var)
    string(JOIN " " shown ${ARGN})
    message(STATUS "run: ${shown}")
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT 120)
    message("${out}${err}")
    if(NOT rc STREQUAL "0")
        message(FATAL_ERROR "failed (${rc}): ${shown}")
    endif()
    set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(host_build ${WORK_DIR}/host)
file(REMOVE_RECURSE ${WORK_DIR})

# The README shows the host's files whole: each must be there as it is here.
file(READ ${README} readme)
foreach(name Receiver.h Receiver.cpp main.cpp CMakeLists.txt)
    set(marker "`tests/install/host/${name}`:\n\n```")
    string(FIND "${readme}" "${marker}" at)
    if(at LESS 0)
        message(FATAL_ERROR "README.md does not show tests/install/host/${name}")
    endif()
    string(LENGTH "${marker}" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${readme}" ${at} -1 rest)
    string(FIND "${rest}" "\n" eol) # the end of the line naming the language
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${rest}" ${eol} -1 rest)
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} shown)
    file(READ ${HOST_SOURCE}/${name} actual)
    if(NOT shown STREQUAL actual)
        message(FATAL_ERROR "README.md shows another tests/install/host/${name} than the one built")
    endif()
endforeach()

run(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# A whole build installs every program; one left out is named.
if(out MATCHES "is not built")
    message(FATAL_ERROR "a program of the whole build was not installed")
endif()
foreach(file ${BINDIR}/psuctl ${BINDIR}/psu-sim)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

run(out ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${host_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run(out ${CMAKE_COMMAND} --build ${host_build})

# The generated reference comes with the headers.
if(REFERENCE AND NOT EXISTS ${prefix}/${DOCDIR}/host-api/index.html)
    message(FATAL_ERROR "not installed: ${DOCDIR}/host-api/index.html")
endif()

# A host built with pkg-config alone, from the installed .pc files.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pc_flags ${PKG_CONFIG} --cflags --libs mydmm-serial)
run(pc_plugin ${PKG_CONFIG} --variable=plugin mydmm)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
string(STRIP "${pc_plugin}" pc_plugin)
run(out ${CXX} -std=c++17 ${host_flags} ${PKGCONFIG_SOURCE}/probe.cpp -o ${WORK_DIR}/probe
    ${pc_flags})
run(out ${WORK_DIR}/probe ${pc_plugin})
if(NOT out MATCHES "loaded MyDmm")
    message(FATAL_ERROR "the pkg-config host did not load the plug-in")
endif()
# Hosts of the bare include names still build, with the folders the package gave them.
run(out ${CXX} -std=c++17 ${host_flags} -fsyntax-only -I${prefix}/include/MyDmmSerial
    ${pc_flags} ${PKGCONFIG_SOURCE}/old_includes.cpp)

# The host against the installed simulator, on the supply's USB port.
run(out ${prefix}/${BINDIR}/psu-sim --listed auto --usb ${USB_ID} --quiet
    --transcript ${WORK_DIR}/host.transcript --exec -- ${host_build}/myhost)
if(NOT out MATCHES "set 12.500 V")
    message(FATAL_ERROR "the host saw no cycle with the voltage it set")
endif()
# It switched the output off before it closed: the simulator received that command last.
file(STRINGS ${WORK_DIR}/host.transcript received REGEX " RX [A-Z*]+[^?]*$")
list(GET received -1 last)
if(NOT last MATCHES " RX OUTPut OFF$")
    message(FATAL_ERROR "the host's last command was not OUTPut OFF: ${received}")
endif()

# The installed psuctl: finds the installed plug-in, and the simulator beside itself.
run(out ${prefix}/${BINDIR}/psuctl --cycles 2)
if(NOT out MATCHES "cycles published: 2")
    message(FATAL_ERROR "psuctl did not publish two cycles")
endif()
