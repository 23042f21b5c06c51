# Cross build for 32-bit little-endian MIPS Linux (Debian's mipsel, MIPS32
# release 2) with Debian's mipsel-linux-gnu GCC. Its emulator and CPU are
# its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(cross_triplet mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
