# Read by cpack before it packs: whether a cross build may make its Debian
# package (deb.cmake). It may not for a target with no Debian architecture,
# nor where DEB_HOST_ARCH names another than its own, nor without its
# architecture's runtimes, from which dpkg-shlibdeps works out what the
# package depends on; then deb-tree.cmake says why.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_RANDOM_WALK_CROSS)
  return()
endif()
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(build "a cross build for ${CPACK_RANDOM_WALK_TARGET}")
if(DEFINED ENV{DEB_HOST_ARCH} AND NOT "$ENV{DEB_HOST_ARCH}" STREQUAL arch)
  if(arch)
    set(packs "which packs for ${arch}")
  else()
    set(packs "which has no Debian package")
  endif()
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "DEB_HOST_ARCH is $ENV{DEB_HOST_ARCH}, but this is ${build}, ${packs}")
elseif(NOT arch)
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "this is ${build}, whose row in cmake/targets.tsv names no Debian architecture; or take the static executables that packaging/release.sh makes"
  )
elseif(NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "this is ${build}, and dpkg-shlibdeps needs ${arch}'s C and C++ runtimes to work out the package's dependencies: lay them out with packaging/deb-runtimes.sh ${arch} DIR, then configure with -DRANDOM_WALK_DEB_RUNTIMES=DIR, as packaging/release.sh does"
  )
else()
  # dpkg-shlibdeps reads the architecture it works for from DEB_HOST_ARCH,
  # as dpkg-buildpackage sets it.
  set(ENV{DEB_HOST_ARCH} "${arch}")
endif()
