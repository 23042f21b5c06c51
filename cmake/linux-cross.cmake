# What every cross build for Linux shares: Debian's cross GCC for the
# target's triplet, its libraries under /usr/TRIPLET, GoogleTest as
# Debian's multiarch package for the target's Debian architecture has it
# where it has one (libgtest-dev:ARCH), and QEMU's user-mode emulator to
# run the programs and tests here, as QEMU's model of the
# oldest CPU the target is for. The target's own toolchain file sets
# CMAKE_SYSTEM_PROCESSOR (as uname -m names the oldest machine it runs on)
# and cross_triplet, then includes this one; the emulator and the CPU are
# the target's row's in targets.tsv, the first of its cpus.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(target_toolchain_file ${CMAKE_PARENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

random_walk_target_field(${target_toolchain_file} cpus cross_cpus)
string(REPLACE ", " ";" cross_cpus "${cross_cpus}")
list(GET cross_cpus 0 oldest_cpu)

# -L: where a dynamically linked program finds its loader and libraries.
set(QEMU_USER
    ${cross_emulator}
    CACHE FILEPATH "QEMU's user-mode emulator for ${CMAKE_SYSTEM_PROCESSOR}")
set(QEMU_CPU
    ${oldest_cpu}
    CACHE STRING "QEMU's model of the CPU that the tests run on")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER} -cpu ${QEMU_CPU} -L
                                  /usr/${cross_triplet})

# Debian's GoogleTest for the target, where its row names a Debian
# architecture and libgtest-dev is installed for it; without it, the tests
# build GoogleTest from its sources.
if(NOT cross_deb_architecture STREQUAL "-")
  execute_process(
    COMMAND dpkg-architecture -a${cross_deb_architecture} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE multiarch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(multiarch AND EXISTS /usr/lib/${multiarch}/cmake/GTest)
    set(GTest_DIR /usr/lib/${multiarch}/cmake/GTest)
  endif()
endif()
