# Run by CPack on the staged installation before it is packed: Debian keeps a package's
# documentation in share/doc/PACKAGE, with the copyright file, which holds the licence, and the
# changelog compressed.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(installed_docdir "${root}/${CPACK_MYDMM_DOCDIR}")
if(NOT installed_docdir STREQUAL docdir AND EXISTS "${installed_docdir}")
    file(RENAME "${installed_docdir}" "${docdir}")
endif()
file(REMOVE "${docdir}/LICENSE")
file(COPY "${CPACK_MYDMM_DEBIAN_DIR}/copyright" DESTINATION "${docdir}")
execute_process(COMMAND gzip -9nc "${CPACK_MYDMM_DEBIAN_DIR}/changelog"
                OUTPUT_FILE "${docdir}/changelog.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compress the changelog: ${rc}")
endif()
