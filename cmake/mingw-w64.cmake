# What both Windows cross builds share: MinGW-w64's GCC (POSIX threads
# flavour) for the target's triplet, and Wine to run the programs and tests
# here. The target's own toolchain file sets CMAKE_SYSTEM_PROCESSOR and
# mingw_triplet, then includes this one; Wine's loader for the target is
# its row's emulator in targets.tsv.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(target_toolchain_file ${CMAKE_PARENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# Every program goes through wine-run.sh, with a Wine prefix of the build's
# own in its folder wine/ (see wine-run.sh).
set(WINE_LOADER
    ${cross_emulator}
    CACHE FILEPATH "Wine's loader for ${CMAKE_SYSTEM_PROCESSOR} programs")
set(WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${WINE_RUN} ${WINE_LOADER})
