# Cross build for 32-bit ARM Linux (ARMv7, hard float) with Debian's arm-linux-gnueabihf GCC.
# Its emulator and CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
