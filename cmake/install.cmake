# Install and the Debian package (included by the top CMakeLists.txt, after
# the programs of this host are in CARDUP_PROGRAMS).
#
# `cmake --install` puts the programs in bin/ and the man pages in
# share/man/man1 (compressed, as Debian wants them, when gzip is at hand).
include(GNUInstallDirs)
install(TARGETS ${CARDUP_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
find_program(GZIP_EXE gzip)
set(CARDUP_MANPAGES)
# The pages are configured into build/man with the project's version in
# their headers; the tests and the install read those.
foreach(page cardup cardsim cardfw)
  cardup_require(man/${page}.1)
  set(src ${CMAKE_BINARY_DIR}/man/${page}.1)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1 ${src} @ONLY)
  if(GZIP_EXE)
    # -n: no name or time stamp in the archive, so the package is reproducible.
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${GZIP_EXE} -9n -c ${src} > ${CMAKE_BINARY_DIR}/man/${page}.1.gz
      DEPENDS ${src} VERBATIM)
    list(APPEND CARDUP_MANPAGES ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  else()
    list(APPEND CARDUP_MANPAGES ${src})
  endif()
endforeach()
add_custom_target(manpages ALL DEPENDS ${CARDUP_MANPAGES})
install(FILES ${CARDUP_MANPAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
cardup_require(README.md packaging/copyright packaging/changelog.in packaging/cardup.bash-completion)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's conventions (packaging/): the copyright file and the changelog in
# the documentation directory. The package is native (its version has no
# Debian revision), so the changelog is changelog.gz, compressed as Debian
# wants it (-9, and -n for no name or time stamp).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The changelog's top entry takes the version of project() (older entries
# keep their own).
set(changelog_file ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${changelog_file} @ONLY)
if(GZIP_EXE)
  add_custom_command(OUTPUT ${changelog_file}.gz
    COMMAND ${GZIP_EXE} -9n -c ${changelog_file} > ${changelog_file}.gz
    DEPENDS ${changelog_file} VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${changelog_file}.gz)
  install(FILES ${changelog_file}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${changelog_file} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# One completion script for the three programs, under each one's name, where
# bash-completion looks for it when the command is first completed.
if(NOT WIN32)
  foreach(bin IN LISTS CARDUP_PROGRAMS)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/cardup.bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${bin})
  endforeach()
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME cardup)
set(CPACK_PACKAGE_VENDOR "cardup developers")
set(CPACK_PACKAGE_CONTACT "cardup developers <cardup@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "cardup developers <cardup@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware download to NAC and NIC communications cards over a serial port")
# In lines under 80 characters, as Debian's control file wants them.
set(CPACK_PACKAGE_DESCRIPTION "cardup puts new firmware onto NAC and NIC cards (types T1, QM and NM)
through one serial port or USB serial adapter. The package also holds
cardsim, a card simulator on a pseudo-terminal for trying the program
without a card, and cardfw, which packs and inspects firmware files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(DPKG_SHLIBDEPS_EXE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
