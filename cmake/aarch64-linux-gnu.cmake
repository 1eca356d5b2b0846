# 64-bit ARM: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake (or scripts/cross arm64).
set(STREAM_STATUS_TRIPLET aarch64-linux-gnu)
set(STREAM_STATUS_PROCESSOR aarch64)
set(STREAM_STATUS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
