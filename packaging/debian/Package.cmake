# The Debian package of the whole installation, made by CPack: "cpack -G DEB" in the build folder
# (or the target "package") writes package/mydmm_VERSION_ARCH.deb. It installs into /usr with the
# programs stripped, takes its dependencies from dpkg-shlibdeps, and carries the copyright file
# and the changelog that Debian asks of every package (Staging.cmake adds them).

set(MYDMM_PACKAGE_MAINTAINER "MyDmm authors <mydmm@example.org>" CACHE STRING
    "Maintainer of the Debian package, as NAME <ADDRESS>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mydmm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MYDMM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Qt plug-in, tools and simulator for a serial programmable DC power supply")
set(CPACK_PACKAGE_DESCRIPTION
    "libMyDmm.so is a Qt 5 plug-in that drives a programmable DC power supply with
one output over RS-232 or a USB virtual COM port. The package holds the plug-in
with its host headers, CMake package and pkg-config files, the serial device
library, psuctl (polls, sets and records the supply, and serves it over SCPI
and Prometheus metrics), psupanel (readouts, controls and a plot), psu-sim (a
simulated supply), a udev rule for the supply's USB port and a systemd unit
that serves one supply.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MYDMM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libMyDmmSerial is in the loader's path: its cache is renewed by dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
# What no binary links, so that dpkg-shlibdeps cannot find it: psuctl and the panel run their
# simulator under umockdev-wrapper with its preload library, and record SQLite through Qt's
# SQLite driver, a plug-in Qt loads by name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "umockdev, libqt5sql5-sqlite")

# Debian's copyright file in its machine-readable form (the MIT licence is "Expat" there) and a
# native package's changelog, dated when configured (or at SOURCE_DATE_EPOCH).
set(debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${debian_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: 2027 the project's authors
License: Expat

License: Expat
 ${licence}
")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${debian_dir}/changelog
"${CPACK_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${MYDMM_PACKAGE_MAINTAINER}  ${changelog_date}
")

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/Staging.cmake)
set(CPACK_MYDMM_DEBIAN_DIR ${debian_dir})
set(CPACK_MYDMM_DOCDIR ${CMAKE_INSTALL_DOCDIR})
include(CPack)
