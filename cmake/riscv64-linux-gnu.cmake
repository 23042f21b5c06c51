# Cross build for 64-bit RISC-V Linux with Debian's riscv64-linux-gnu GCC.
# Its emulator and CPU are its row's in targets.tsv.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_triplet riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
