# The protections Debian gives the programs it builds, for a program that reads packets from the
# network. An optimised build that is neither a sanitizer nor a fuzz build (the Release build of
# the README's install, the Debian package, the tests' build) compiles and links everything here
# with
#
#  - what dpkg-buildflags adds for hardening=+all: on Debian 12 _FORTIFY_SOURCE=2,
#    -fstack-protector-strong, the format checks and -z relro -z now (PIE is the compiler's own
#    default there);
#  - -fstack-clash-protection and -fcf-protection, which Debian 12's dpkg-buildflags does not give
#    yet (each where the compiler takes it);
#  - -fPIE and -pie, for a compiler that does not make a PIE by default.
#
# The libraries linked in from Debian's packages (the archive readers, the C++ runtime) stay as
# Debian built them.
# Included from the root CMakeLists.txt before any target is made.
#
# MSGSIFT_HARDENING_FLAGS says where the first set comes from:
#   dpkg-buildflags  asked of dpkg-buildflags (dpkg-dev), or the built-in set when it is missing
#   built-in         Debian 12's set, written out below
#   environment      given in CXXFLAGS, CPPFLAGS and LDFLAGS: dpkg-buildpackage passes
#                    dpkg-buildflags' whole set there, and debian/rules says so, so that each flag
#                    is given once
set(MSGSIFT_HARDENING_FLAGS "dpkg-buildflags" CACHE STRING
    "Where the hardening flags come from: dpkg-buildflags, built-in or environment")
set_property(CACHE MSGSIFT_HARDENING_FLAGS PROPERTY STRINGS dpkg-buildflags built-in environment)
if(NOT MSGSIFT_HARDENING_FLAGS MATCHES "^(dpkg-buildflags|built-in|environment)$")
  message(FATAL_ERROR "MSGSIFT_HARDENING_FLAGS is dpkg-buildflags, built-in or environment, "
                      "not '${MSGSIFT_HARDENING_FLAGS}'")
endif()

# The flags of one kind (CPPFLAGS, CXXFLAGS or LDFLAGS) that hardening=+all gives and
# hardening=-all does not: the hardening alone, without dpkg's -g -O2 and its path map, which the
# build type and the package decide here.
function(msgsift_dpkg_hardening program kind out)
  foreach(setting plus minus)
    if(setting STREQUAL "plus")
      set(options hardening=+all)
    else()
      set(options hardening=-all)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options} ${program} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${program} --get ${kind} failed: ${status}")
    endif()
    separate_arguments(${setting} UNIX_COMMAND "${flags}")
  endforeach()
  if(minus)
    list(REMOVE_ITEM plus ${minus})
  endif()
  set(${out} ${plus} PARENT_SCOPE)
endfunction()

# Flags from the environment come with the optimisation the caller chose, whatever the build type.
if((CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
    OR MSGSIFT_HARDENING_FLAGS STREQUAL "environment")
   AND NOT MSGSIFT_SANITIZE AND NOT MSGSIFT_FUZZ)
  set(compile)
  set(link)
  set(source ${MSGSIFT_HARDENING_FLAGS})
  if(source STREQUAL "dpkg-buildflags")
    find_program(MSGSIFT_DPKG_BUILDFLAGS dpkg-buildflags)
    if(MSGSIFT_DPKG_BUILDFLAGS)
      msgsift_dpkg_hardening(${MSGSIFT_DPKG_BUILDFLAGS} CPPFLAGS cppflags)
      msgsift_dpkg_hardening(${MSGSIFT_DPKG_BUILDFLAGS} CXXFLAGS cxxflags)
      msgsift_dpkg_hardening(${MSGSIFT_DPKG_BUILDFLAGS} LDFLAGS ldflags)
      list(APPEND compile ${cppflags} ${cxxflags})
      list(APPEND link ${ldflags})
    else()
      set(source "built-in (no dpkg-buildflags)")
    endif()
  endif()
  if(source MATCHES "^built-in")
    list(APPEND compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
         -Werror=format-security)
    list(APPEND link -Wl,-z,relro -Wl,-z,now)
  endif()

  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "MSGSIFT_CXX_HAS${flag}" takes)
    check_cxx_compiler_flag(${flag} ${takes})
    if(${takes})
      list(APPEND compile ${flag})
    endif()
  endforeach()
  # Position-independent code for an executable everywhere: the static libraries are linked into
  # one, and CMake's -fPIC for a library would keep each of their calls interposable.
  list(APPEND compile -fPIE)
  list(APPEND link -pie)

  add_compile_options(${compile})
  add_link_options(${link})
  list(JOIN compile " " compile)
  list(JOIN link " " link)
  message(STATUS "Hardening from ${source}: compile ${compile}; link ${link}")
endif()
