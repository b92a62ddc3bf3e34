# The Debian package, built by `cpack -G DEB` in the build folder.
#
# `cmake --install` puts the manual page in place as it is. The package
# also has a component of its own, installed only by it: the page gzipped,
# the changelog and the copyright file.

set(TAVLO_MAINTAINER "tavlo maintainers <tavlo@example.org>" CACHE STRING "Maintainer named in the Debian package")

# The package's version is the project's; the changelog's newest entry and
# the manual pages' footers name it too, and must agree.
set(tavlo_pages doc/tavlo.1 doc/tavlo-folder.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS debian/changelog ${tavlo_pages})
file(STRINGS debian/changelog tavlo_changelog_top LIMIT_COUNT 1)
if(NOT tavlo_changelog_top MATCHES "^tavlo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's newest entry is not version ${PROJECT_VERSION}: ${tavlo_changelog_top}")
endif()
foreach(page ${tavlo_pages})
  file(STRINGS ${page} tavlo_man_th REGEX "^\\.TH ")
  if(NOT tavlo_man_th MATCHES "\"tavlo ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "${page} does not name version ${PROJECT_VERSION}: ${tavlo_man_th}")
  endif()
endforeach()

# Debian wants the manual pages and the changelog gzipped at the highest
# level; -n keeps the name and time stamp out of the archive, so the package
# comes out the same from every build.
find_program(TAVLO_GZIP gzip REQUIRED)
set(tavlo_deb_files)
foreach(pair "doc/tavlo.1:man/tavlo.1" "doc/tavlo-folder.1:man/tavlo-folder.1" "debian/changelog:doc/changelog")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 source)
  list(GET pair 1 target)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${copy}
    COMMAND ${TAVLO_GZIP} -9nf ${copy}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source} for the Debian package"
    VERBATIM)
  list(APPEND tavlo_deb_files ${copy}.gz)
endforeach()
add_custom_target(tavlo_deb_files ALL DEPENDS ${tavlo_deb_files})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/tavlo.1.gz ${CMAKE_CURRENT_BINARY_DIR}/man/tavlo-folder.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# A stripped executable still holds the compilers' version strings in
# .comment; take them out with .note, as Debian's own strip step does, from
# both programs (tavlo-folder is installed before this runs).
if(NOT WIN32)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavlo\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavlo-folder\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT tavlo)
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
set(CPACK_COMPONENTS_ALL tavlo debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVLO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
