# What `cmake --install` puts under the prefix, laid out as a Debian system has it; the Debian
# package (debian/, scripts/package.sh) is made of the same files. Included from the root
# CMakeLists.txt.
include(GNUInstallDirs)

# Directories the install creates get mode 755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS msgsift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual page and changelog compressed as Debian ships them: gzip -9 without the file's name and
# time inside (-n), so that every build of the same text gives the same bytes. The changelog is
# the package's, debian/changelog, which is the project's too; so is the copyright file.
find_program(MSGSIFT_GZIP gzip REQUIRED)
set(MSGSIFT_COMPRESSED)
foreach(doc docs/msgsift.1 debian/changelog)
  get_filename_component(name ${doc} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${doc}
                             ${CMAKE_BINARY_DIR}/doc/${name}
                     COMMAND ${MSGSIFT_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/${name}
                     DEPENDS ${CMAKE_SOURCE_DIR}/${doc}
                     VERBATIM)
  list(APPEND MSGSIFT_COMPRESSED ${CMAKE_BINARY_DIR}/doc/${name}.gz)
endforeach()
add_custom_target(msgsift_docs ALL DEPENDS ${MSGSIFT_COMPRESSED})

install(FILES ${CMAKE_BINARY_DIR}/doc/msgsift.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md debian/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Why the package carries a library of its own, for lintian.
install(FILES docs/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME msgsift)
