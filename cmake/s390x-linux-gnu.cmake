# Cross build for IBM Z Linux (big-endian) with Debian's s390x-linux-gnu GCC,
# whose programs and tests run here under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triplet s390x-linux-gnu)
set(cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
