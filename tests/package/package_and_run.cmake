# Run by CTest (see CMakeLists.txt): cmake -D... -P package_and_run.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CPACK LINTIAN DPKG_DEB VERSION REFERENCE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "package_and_run.cmake: ${var} is not set")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(out ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
file(GLOB deb ${WORK_DIR}/cpack/mydmm_${VERSION}_*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made no package mydmm_${VERSION}_ARCH.deb: ${deb}")
endif()

# No error of Debian's rules; warnings are shown in the output.
run(out ${LINTIAN} --fail-on error ${deb})
if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors")
endif()

# Its dependencies came from the binaries (dpkg-shlibdeps), and what they load without linking
# is among them: the simulator's wrapper and Qt's SQLite driver.
run(depends ${DPKG_DEB} --field ${deb} Depends)
foreach(dependency libqt5core5a libqt5serialport5 libqt5charts5 libqt5sql5 umockdev
                   libqt5sql5-sqlite)
    if(NOT depends MATCHES "(^|, )${dependency}( |,|$)")
        message(FATAL_ERROR "the package does not depend on ${dependency}: ${depends}")
    endif()
endforeach()

set(root ${WORK_DIR}/root)
run(out ${DPKG_DEB} -x ${deb} ${root})
set(expected usr/bin/psuctl usr/bin/psu-sim usr/bin/psupanel usr/lib/mydmm/libMyDmm.so
             usr/share/man/man1/psuctl.1.gz usr/share/man/man1/psu-sim.1.gz
             usr/share/man/man1/psupanel.1.gz usr/share/applications/psupanel.desktop
             usr/lib/udev/rules.d/70-mydmm-psu.rules usr/lib/systemd/system/psuctl@.service
             usr/share/doc/mydmm/copyright usr/share/doc/mydmm/changelog.gz
             usr/share/mydmm/psuctl-jsonl.schema.json)
if(REFERENCE)
    list(APPEND expected usr/share/doc/mydmm/host-api/index.html)
endif()
foreach(file ${expected})
    if(NOT EXISTS ${root}/${file})
        message(FATAL_ERROR "not in the package: ${file}")
    endif()
endforeach()
file(STRINGS ${root}/usr/lib/systemd/system/psuctl@.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=/usr/bin/psuctl --port %i ")
    message(FATAL_ERROR "the packaged unit does not run /usr/bin/psuctl: ${exec}")
endif()

# Nothing in it names the machine it was built on.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
foreach(file ${files})
    if(IS_SYMLINK ${file})
        continue()
    endif()
    foreach(path ${BUILD_DIR} ${SOURCE_DIR})
        string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" pattern "${path}")
        file(STRINGS ${file} hits LIMIT_COUNT 1 REGEX "${pattern}")
        if(hits)
            message(FATAL_ERROR "${file} names ${path}: ${hits}")
        endif()
    endforeach()
endforeach()

# Its psuctl, in the root it was unpacked into, finds its plug-in, its library and its simulator
# there, relative to itself, and polls.
run(out ${root}/usr/bin/psuctl --cycles 2 --record ${WORK_DIR}/run.sqlite)
if(NOT out MATCHES "cycles published: 2")
    message(FATAL_ERROR "the packaged psuctl did not publish two cycles")
endif()
if(NOT EXISTS ${WORK_DIR}/run.sqlite)
    message(FATAL_ERROR "the packaged psuctl wrote no SQLite recording")
endif()
# The panel and the simulator find their libraries there too (the panel's Qt plug-ins are the
# system's).
run(out ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${root}/usr/bin/psupanel --version)
run(out ${root}/usr/bin/psu-sim --version)
