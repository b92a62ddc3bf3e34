# The Debian package, built by `cpack -G DEB` in the build folder.
#
# `cmake --install` puts the manual page in place as it is; Debian wants it
# gzipped, so the page is also compressed at build time into a component
# that only the package installs.

set(TAVLO_MAINTAINER "tavlo maintainers <tavlo@example.org>" CACHE STRING "Maintainer named in the Debian package")

find_program(TAVLO_GZIP gzip)
if(TAVLO_GZIP)
  set(tavlo_man_gz ${CMAKE_CURRENT_BINARY_DIR}/man/tavlo.1.gz)
  # -n keeps the name and time stamp out of the archive, so the page and the
  # package come out the same from every build.
  add_custom_command(OUTPUT ${tavlo_man_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/doc/tavlo.1 ${CMAKE_CURRENT_BINARY_DIR}/man/tavlo.1
    COMMAND ${TAVLO_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/tavlo.1
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/tavlo.1
    COMMENT "Compressing the manual page for the Debian package"
    VERBATIM)
  add_custom_target(tavlo_man_gz ALL DEPENDS ${tavlo_man_gz})
  install(FILES ${tavlo_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb_man EXCLUDE_FROM_ALL)
else()
  install(FILES doc/tavlo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb_man EXCLUDE_FROM_ALL)
endif()

# The package installs to /usr, so the work file of its executable is this.
set(TAVLO_PACKAGED_WORK_FILE /usr/${CMAKE_INSTALL_BINDIR}/tavlo.tmp)
configure_file(cmake/postrm.in ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a stored mail message from quoted-printable to 7bit")
set(CPACK_PACKAGE_DESCRIPTION [=[
tavlo reads one stored mail message, joins the soft line breaks of its
quoted-printable parts, decodes their escapes, relabels them 7bit and
writes the result to a new file with CR LF line ends. Its console
messages are in Japanese, written as Shift_JIS.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL tavlo deb_man)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVLO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
