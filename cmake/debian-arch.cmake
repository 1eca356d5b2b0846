# Debian's name for the target processor (amd64 natively; arm64 or armhf with the toolchain
# files next to this one), for the package's file name and dpkg-buildflags.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(STREAM_STATUS_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(STREAM_STATUS_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(STREAM_STATUS_DEB_ARCH amd64)
else()
    message(FATAL_ERROR "no Debian architecture known for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
