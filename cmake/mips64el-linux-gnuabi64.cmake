# Cross build for 64-bit little-endian MIPS Linux (Debian's mips64el, MIPS64
# release 2) with Debian's mips64el-linux-gnuabi64 GCC. Its emulator and CPU
# are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(cross_triplet mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
