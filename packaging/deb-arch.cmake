# Read by cpack before it packs: for the Debian package, the architecture
# it is for. A native build's is this machine's, unless DEB_HOST_ARCH
# names another. A cross build's is DEB_HOST_ARCH, which must name the
# architecture the build's compiler builds for, and dpkg-shlibdeps must
# find that architecture's C and C++ runtimes to work out what the package
# depends on: installed (dpkg --add-architecture), or unpacked with their
# control files in RANDOM_WALK_DEB_RUNTIMES, one folder a package, as
# packaging/deb-runtimes.sh lays them out. Otherwise the package is
# refused, and deb-tree.cmake says why.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(runtimes libc6 libstdc++6 libgcc-s1)
if(NOT DEFINED ENV{DEB_HOST_ARCH})
  if(CPACK_RANDOM_WALK_CROSS)
    set(CPACK_RANDOM_WALK_NO_PACKAGE
        "this is a cross build for ${CPACK_RANDOM_WALK_TARGET}, and a Debian package's architecture and dependencies are this machine's unless DEB_HOST_ARCH names the target's, as in DEB_HOST_ARCH=arm64 cpack (with the target's libc6, libstdc++6 and libgcc-s1 installed for dpkg-shlibdeps: dpkg --add-architecture arm64, then apt-get install libc6:arm64 and so on); or take the static executables that packaging/release.sh makes"
    )
  endif()
  return()
endif()

set(arch "$ENV{DEB_HOST_ARCH}")
if(NOT CPACK_RANDOM_WALK_GNU_TYPE)
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "DEB_HOST_ARCH is ${arch}, but this is a build for ${CPACK_RANDOM_WALK_TARGET}"
  )
  return()
endif()
execute_process(
  COMMAND dpkg-architecture -a${arch} -qDEB_HOST_GNU_TYPE
  OUTPUT_VARIABLE gnu_type
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT gnu_type STREQUAL CPACK_RANDOM_WALK_GNU_TYPE)
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "DEB_HOST_ARCH is ${arch}, whose programs are ${gnu_type}, but this build's compiler makes ${CPACK_RANDOM_WALK_GNU_TYPE} programs"
  )
  return()
endif()
if(DEFINED ENV{RANDOM_WALK_DEB_RUNTIMES})
  # dpkg-shlibdeps takes a library that no installed package holds from
  # the unpacked package whose DEBIAN folder is above it, and its symbols
  # file from there.
  execute_process(
    COMMAND dpkg-architecture -a${arch} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE multiarch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  foreach(runtime IN LISTS runtimes)
    set(found)
    foreach(prefix lib usr/lib)
      set(dir "$ENV{RANDOM_WALK_DEB_RUNTIMES}/${runtime}/${prefix}/${multiarch}")
      if(EXISTS "${dir}")
        set(found "${dir}")
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${dir}")
      endif()
    endforeach()
    if(NOT found)
      set(CPACK_RANDOM_WALK_NO_PACKAGE
          "RANDOM_WALK_DEB_RUNTIMES holds no ${runtime} for ${arch}")
      return()
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arch})
  return()
endif()
set(missing "")
foreach(runtime IN LISTS runtimes)
  execute_process(
    COMMAND dpkg-query -W -f=\${db:Status-Abbrev} ${runtime}:${arch}
    OUTPUT_VARIABLE status
    ERROR_QUIET)
  if(NOT status MATCHES "^ii")
    list(APPEND missing ${runtime}:${arch})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " missing)
  set(CPACK_RANDOM_WALK_NO_PACKAGE
      "dpkg-shlibdeps needs ${missing} to work out the package's dependencies on ${arch}: dpkg --add-architecture ${arch}, then apt-get install ${missing}"
  )
  return()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arch})
