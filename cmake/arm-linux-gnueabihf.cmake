# 32-bit ARM, hard float: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake (or
# scripts/cross armhf).
set(STREAM_STATUS_TRIPLET arm-linux-gnueabihf)
set(STREAM_STATUS_PROCESSOR armv7l)
set(STREAM_STATUS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC notes an ABI change of GCC 7.1 at every std::vector<long long> the tests use; nothing here
# links against code built before it.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
