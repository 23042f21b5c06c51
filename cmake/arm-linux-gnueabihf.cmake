# Cross build for 32-bit ARM Linux (ARMv7, hard float) with Debian's arm-linux-gnueabihf GCC,
# whose programs and tests run here under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triplet arm-linux-gnueabihf)
set(cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
