# What both Windows cross builds share: MinGW-w64's GCC (POSIX threads
# flavour) for the target's triplet, and Wine to run the programs and tests
# here. The target's own toolchain file sets CMAKE_SYSTEM_PROCESSOR,
# mingw_triplet and wine_arch, then includes this one; Wine's loader for the
# target is its row's emulator in targets.tsv.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(target_toolchain_file ${CMAKE_PARENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# Each build gets a Wine prefix of its own inside the build folder. Wine's
# debug channels stay quiet, and it is told not to offer to install Mono or
# Gecko, which nothing here needs. Wine's server keeps its socket in a
# folder of TMPDIR, which is inside the build folder too. Every program
# goes through wine-run.sh, which readies the prefix and its server once,
# apart from any test's output.
set(WINE_LOADER
    ${cross_emulator}
    CACHE FILEPATH "Wine's loader for ${CMAKE_SYSTEM_PROCESSOR} programs")
set(WINE_SERVER
    /usr/lib/wine/wineserver
    CACHE FILEPATH "Wine's server")
set(WINE_ENVIRONMENT
    WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix TMPDIR=${CMAKE_BINARY_DIR}/wine-tmp
    WINEARCH=${wine_arch}
    WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINESERVER=${WINE_SERVER})
set(CMAKE_CROSSCOMPILING_EMULATOR env ${WINE_ENVIRONMENT} /bin/sh
                                  ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${WINE_LOADER})
