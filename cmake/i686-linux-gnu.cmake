# Cross build for 32-bit x86 Linux with Debian's i686-linux-gnu GCC,
# whose programs and tests run here under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(cross_triplet i686-linux-gnu)
set(cross_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
