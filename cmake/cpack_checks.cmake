# Read by cpack for each generator it runs. Without dpkg-shlibdeps (or file, which cpack uses to
# find the binaries) a Debian package would come out with no Depends at all: stop instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(MSGSIFT_FOUND_${tool} ${tool})
    if(NOT MSGSIFT_FOUND_${tool})
      message(FATAL_ERROR "cpack -G DEB needs ${tool} for the package's dependencies: "
                          "apt-get install dpkg-dev file")
    endif()
  endforeach()
endif()
