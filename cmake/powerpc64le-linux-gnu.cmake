# Cross build for 64-bit little-endian POWER Linux with Debian's powerpc64le-linux-gnu GCC.
# Its emulator and CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(cross_triplet powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
