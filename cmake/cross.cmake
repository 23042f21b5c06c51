# What every cross build shares, included by linux-cross.cmake and
# mingw-w64.cmake with CMAKE_FIND_ROOT_PATH set to the target's own folder
# and target_toolchain_file to the target's toolchain file: libraries,
# headers and packages come from the target's folder, programs from this
# machine; and cross_emulator, what runs the target's programs here, and
# cross_deb_architecture, the Debian architecture it packs for (or -), are
# the target's row's in targets.tsv.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
random_walk_target_field(${target_toolchain_file} emulator cross_emulator)
random_walk_target_field(${target_toolchain_file} deb cross_deb_architecture)
