# The Debian package, made with cpack: the program and its manual page,
# laid out as Debian's tools expect (see deb-tree.cmake). A Debian package
# is the one binary package there is; the source package is a tarball of
# the checkout without what builds leave in it.
set(CPACK_GENERATOR DEB)
# Every value reaches cpack as it is set here, backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
# The checkout's path, with regular expression characters escaped.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir_pattern
                     "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
    "^${source_dir_pattern}/(\\.git|build|build-[^/]*|out|dist|__pycache__)/"
    "/__pycache__/" "\\.deb$")
set(CPACK_PACKAGE_NAME random-walk-1d)
set(CPACK_PACKAGE_VENDOR "The random_walk_1d developers")
set(CPACK_PACKAGE_CONTACT
    "The random_walk_1d developers <random-walk-1d@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "console animation of a one-dimensional random walk")
# One line apiece in the package's control file.
string(
  JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A single dot walks along one line of the terminal, one column per frame,"
  "a little under ten frames a second. A biased coin sends it right four"
  "times in five and left otherwise, and it turns back at columns 0 and 40."
  "The coin draws from a Mersenne Twister with its fixed default seed, so"
  "every run shows the same walk. The program takes no input and runs until"
  "it is stopped.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A terminal animation to watch: no game (those live in /usr/games), no
# tool. Debian files terminal toys such as cmatrix under misc.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
# What the package adds to the installed tree: a compressed manual page, the
# copyright file and the changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-tree.cmake)
set(CPACK_RANDOM_WALK_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RANDOM_WALK_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
# A native build's package is for this machine's architecture, as CPack
# finds it, with dependencies from this machine's libraries. A cross
# build's is for the Debian architecture of its target's row in
# targets.tsv, and dpkg-shlibdeps works out its dependencies from that
# architecture's C and C++ runtimes, laid out by packaging/deb-runtimes.sh
# in RANDOM_WALK_DEB_RUNTIMES; deb-arch.cmake refuses it without them.
if(CMAKE_CROSSCOMPILING)
  set(RANDOM_WALK_DEB_RUNTIMES
      ""
      CACHE PATH "Where packaging/deb-runtimes.sh laid out the target's \
Debian runtimes, for its package")
  if(NOT cross_deb_architecture STREQUAL "-")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cross_deb_architecture})
  endif()
  if(RANDOM_WALK_DEB_RUNTIMES AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    # dpkg-shlibdeps takes a library that no installed package holds from
    # the unpacked package whose DEBIAN folder is above it, and its symbols
    # file from there.
    execute_process(
      COMMAND dpkg-architecture -a${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
              -qDEB_HOST_MULTIARCH
      OUTPUT_VARIABLE multiarch
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(
      GLOB CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      LIST_DIRECTORIES true
      ${RANDOM_WALK_DEB_RUNTIMES}/*/lib/${multiarch}
      ${RANDOM_WALK_DEB_RUNTIMES}/*/usr/lib/${multiarch})
  endif()
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb-arch.cmake)
set(CPACK_RANDOM_WALK_CROSS ${CMAKE_CROSSCOMPILING})
set(CPACK_RANDOM_WALK_TARGET "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
include(CPack)
