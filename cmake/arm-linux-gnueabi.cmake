# Cross build for 32-bit ARM Linux with soft float (Debian's armel) with
# Debian's arm-linux-gnueabi GCC, whose code runs on every ARM CPU since
# ARMv5TE: the Raspberry Pi 1, Zero and Zero W among them. Its emulator and
# CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(cross_triplet arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
