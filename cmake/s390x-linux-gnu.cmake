# Cross build for IBM Z Linux (big-endian) with Debian's s390x-linux-gnu GCC.
# Its emulator and CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
