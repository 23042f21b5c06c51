# What every cross build for Linux shares: Debian's cross GCC for the
# target's triplet, its libraries under /usr/TRIPLET, and QEMU's user-mode
# emulator to run the programs and tests here. The target's own toolchain
# file sets CMAKE_SYSTEM_PROCESSOR (as uname -m names the machine) and
# cross_triplet, then includes this one; the emulator is the target's row's
# in targets.tsv.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(target_toolchain_file ${CMAKE_PARENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# -L: where a dynamically linked program finds its loader and libraries.
set(QEMU_USER
    ${cross_emulator}
    CACHE FILEPATH "QEMU's user-mode emulator for ${CMAKE_SYSTEM_PROCESSOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER} -L /usr/${cross_triplet})
