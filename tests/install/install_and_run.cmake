# Run by CTest (see CMakeLists.txt): cmake -D... -P install_and_run.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR HOST_SOURCE README GENERATOR CXX BINDIR LIBDIR DOCDIR
            REFERENCE MAN_PAGES PKGCONFIG_SOURCE USB_ID)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "install_and_run.cmake: ${var} is not set")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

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

# The .pc files hold no path of this machine's build or of the prefix (they find the prefix from
# where they are) and impose no run path or code generation flag on their hosts.
foreach(pc mydmm mydmm-serial)
    file(READ ${prefix}/${LIBDIR}/pkgconfig/${pc}.pc text)
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    foreach(unwanted ${BUILD_DIR} ${SOURCE_DIR} ${prefix} "-rpath" "-fPIC")
        string(FIND "${text}" "${unwanted}" at)
        if(at GREATER_EQUAL 0)
            message(FATAL_ERROR "${pc}.pc holds ${unwanted}:\n${text}")
        endif()
    endforeach()
endforeach()

# A host built with pkg-config alone, from the installed .pc files. Outside the loader's path, the
# host names where the library is (a run path here); Qt wants -fPIC of every host.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pc_flags ${PKG_CONFIG} --cflags --libs mydmm-serial)
run(pc_plugin ${PKG_CONFIG} --variable=plugin mydmm)
run(pc_libdir ${PKG_CONFIG} --variable=libdir mydmm-serial)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS} -fPIC")
string(STRIP "${pc_plugin}" pc_plugin)
string(STRIP "${pc_libdir}" pc_libdir)
run(out ${CXX} -std=c++17 ${host_flags} ${PKGCONFIG_SOURCE}/probe.cpp -o ${WORK_DIR}/probe
    ${pc_flags} -Wl,-rpath,${pc_libdir})
run(out ${WORK_DIR}/probe ${pc_plugin})
if(NOT out MATCHES "loaded MyDmm")
    message(FATAL_ERROR "the pkg-config host did not load the plug-in")
endif()
# Hosts of the bare include names still build, with the folders the package gave them.
run(out ${CXX} -std=c++17 ${host_flags} -fsyntax-only -I${prefix}/include/MyDmmSerial
    ${pc_flags} ${PKGCONFIG_SOURCE}/old_includes.cpp)

# What a machine gets besides the programs: their manual pages, the panel's desktop entry, the
# rule for the supply's USB port and the service unit, which runs the psuctl of this prefix.
# (Sanitizer builds, never installed for use, make no manual pages.)
set(expected share/applications/psupanel.desktop lib/udev/rules.d/70-mydmm-psu.rules
             lib/systemd/system/psuctl@.service)
if(MAN_PAGES)
    list(APPEND expected share/man/man1/psuctl.1.gz share/man/man1/psu-sim.1.gz
                         share/man/man1/psupanel.1.gz)
endif()
foreach(file ${expected})
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
if(MAN_PAGES)
    # In the C locale, so that its hyphens stay hyphens.
    run(out ${CMAKE_COMMAND} -E env LC_ALL=C MANWIDTH=80 man -l
        ${prefix}/share/man/man1/psuctl.1.gz)
    if(NOT out MATCHES "psuctl - drive a programmable DC power supply"
       OR NOT out MATCHES "--reconnect")
        message(FATAL_ERROR "psuctl's manual page has no name line or no options:\n${out}")
    endif()
endif()
string(REPLACE ":" "\", ATTRS{idProduct}==\"" usb_match "ATTRS{idVendor}==\"${USB_ID}\"")
file(READ ${prefix}/lib/udev/rules.d/70-mydmm-psu.rules rule)
if(NOT rule MATCHES "${usb_match}.*GROUP=\"dialout\"")
    message(FATAL_ERROR "the udev rule does not give the ids ${USB_ID} to dialout:\n${rule}")
endif()
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
run(out ${DESKTOP_FILE_VALIDATE} ${prefix}/share/applications/psupanel.desktop)
# Verified as an instance, with the manual page it names found among the installed ones (or,
# without them, not looked for).
file(STRINGS ${prefix}/lib/systemd/system/psuctl@.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${prefix}/${BINDIR}/psuctl ")
    message(FATAL_ERROR "the unit does not run the installed psuctl: ${exec}")
endif()
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
    set(ENV{MANPATH} ${prefix}/share/man)
    set(man_check --man=yes)
    if(NOT MAN_PAGES)
        set(man_check --man=no)
    endif()
    run(out ${SYSTEMD_ANALYZE} verify ${man_check}
        ${prefix}/lib/systemd/system/psuctl@ttyUSB0.service)
    if(NOT out STREQUAL "")
        message(FATAL_ERROR "systemd-analyze verify: ${out}")
    endif()
    unset(ENV{MANPATH})
else()
    message(STATUS "systemd-analyze not found: the service unit is not verified")
endif()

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

# The service's command line, as systemd would run it for the simulator's port: its options are
# psuctl's and go together. Its addresses with port 0 (any free one), two cycles as the options
# a lab would add.
file(READ ${prefix}/lib/systemd/system/psuctl@.service unit)
string(REPLACE "\\\n" " " unit "${unit}")
if(NOT unit MATCHES "\nExecStart=([^\n]*)" OR NOT unit MATCHES "\nEnvironment=([^\n]*)")
    message(FATAL_ERROR "the unit has no ExecStart= or no Environment=")
endif()
string(REGEX MATCH "\nExecStart=([^\n]*)" exec "${unit}")
set(exec "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nEnvironment=([^\n]*)" environment "${unit}")
separate_arguments(environment UNIX_COMMAND "${CMAKE_MATCH_1}")
foreach(assignment ${environment})
    string(REGEX REPLACE "^([A-Z_]+)=(.*)$" "\\1" name "${assignment}")
    string(REGEX REPLACE "^([A-Z_]+)=(.*)$" "\\2" value "${assignment}")
    string(REGEX REPLACE ":[0-9]+$" ":0" value "${value}")
    if(name STREQUAL "PSUCTL_OPTIONS")
        set(value "--cycles 2")
    endif()
    string(REPLACE "\${${name}}" "${value}" exec "${exec}")
    string(REPLACE "$${name}" "${value}" exec "${exec}")
endforeach()
string(REPLACE "%i" "@port@" exec "${exec}")
if(exec MATCHES "[$%]")
    message(FATAL_ERROR "the unit's command line keeps a variable or specifier: ${exec}")
endif()
# The instance is the port the simulator picks, which its child finds in PSU_SIM_PORT.
string(REPLACE "@port@" "\"$PSU_SIM_PORT\"" exec "${exec}")
run(out ${prefix}/${BINDIR}/psu-sim --listed auto --usb ${USB_ID} --quiet --exec -- sh -c
    "exec ${exec}")
if(NOT out MATCHES "scpi: serving on 127.0.0.1:" OR NOT out MATCHES "metrics: serving"
   OR NOT out MATCHES "cycles published: 2")
    message(FATAL_ERROR "the service's command line did not serve and poll")
endif()
