# What `cmake --install` puts under the prefix, laid out as a Debian system has it, and the Debian
# package made of the same files: `cpack -G DEB` in the build directory writes
# msgsift_<version>_<architecture>.deb there. Included from the root CMakeLists.txt.
include(GNUInstallDirs)

# Directories the install creates get mode 755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS msgsift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual page and changelog compressed as Debian ships them: gzip -9 without the file's name and
# time inside (-n), so that every build of the same text gives the same bytes.
find_program(MSGSIFT_GZIP gzip REQUIRED)
set(MSGSIFT_COMPRESSED)
foreach(doc msgsift.1 changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/${doc}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/${doc}
                             ${CMAKE_BINARY_DIR}/doc/${doc}
                     COMMAND ${MSGSIFT_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/${doc}
                     DEPENDS ${CMAKE_SOURCE_DIR}/docs/${doc}
                     VERBATIM)
  list(APPEND MSGSIFT_COMPRESSED ${CMAKE_BINARY_DIR}/doc/${doc}.gz)
endforeach()
add_custom_target(msgsift_docs ALL DEPENDS ${MSGSIFT_COMPRESSED})

install(FILES ${CMAKE_BINARY_DIR}/doc/msgsift.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md docs/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Why the package carries a library of its own, for lintian.
install(FILES docs/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME msgsift)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME msgsift)
# The project has no mail address of its own yet (bug reports go to its issue tracker): this one
# and the one in docs/changelog are to be replaced together when it has.
set(CPACK_PACKAGE_CONTACT "the msgsift developers <msgsift@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QWK message files from offline-mail packets and captures")
# The long description as the package shows it: lines of at most 80 characters for a terminal of
# that width, an empty line between paragraphs.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "msgsift builds a QWK message file (BBSID.msg) for people who read bulletin\n"
       "board systems offline, in one of two ways:\n"
       "\n"
       " - it shows each message of a downloaded packet's messages.dat in turn, with\n"
       "   its sender, addressee, subject and first lines, and keeps the ones chosen\n"
       "   with single keys;\n"
       " - it converts a terminal program's capture log of messages read online into\n"
       "   QWK records, reading each header from tagged lines between two markers.\n"
       "\n"
       "The message file goes back to the board in a reply packet.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends is worked out by dpkg-shlibdeps from the libraries the built binary really loads.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake)
include(CPack)
