# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC,
# whose programs and tests run here under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
set(cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
