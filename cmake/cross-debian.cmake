# Shared by the toolchain files: cross-compiling with Debian's cross toolchains against the
# multiarch -dev packages (dpkg --add-architecture). Expects STREAM_STATUS_TRIPLET,
# STREAM_STATUS_PROCESSOR and STREAM_STATUS_QEMU to be set by the including file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${STREAM_STATUS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${STREAM_STATUS_TRIPLET})

set(CMAKE_C_COMPILER ${STREAM_STATUS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${STREAM_STATUS_TRIPLET}-g++)

# Debian's triplet-prefixed pkg-config looks only at that architecture's .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${STREAM_STATUS_TRIPLET}-pkg-config CACHE FILEPATH "")

# Multiarch puts target libraries under /usr, next to the host's: search there, but never
# run host programs found for the target.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Tests run under user emulation. The library prefix is / on purpose: the multiarch libc that
# GLib is linked against must come with its own loader. Pointing qemu at the cross toolchain's
# directory (/usr/<triplet>) mixes that loader with the multiarch libc.so.6, and threaded GLib
# programs then spin forever.
find_program(STREAM_STATUS_QEMU_PATH NAMES ${STREAM_STATUS_QEMU}-static ${STREAM_STATUS_QEMU})
if(STREAM_STATUS_QEMU_PATH)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${STREAM_STATUS_QEMU_PATH} -L /)
endif()
