# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC.
# Its emulator and CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
