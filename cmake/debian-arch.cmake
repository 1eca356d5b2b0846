# Debian's name for the target processor (amd64 natively; arm64 or armhf with the toolchain
# files next to this one), for the package's file name and dpkg-buildflags. Only the package
# needs it: for a processor this table does not know, the build goes on without Debian's
# hardening flags, and cpack refuses (cmake/package-checks.cmake) until
# -DSTREAM_STATUS_DEB_ARCH=NAME gives the name.
set(STREAM_STATUS_DEB_ARCH "" CACHE STRING
    "Debian's architecture name for the target (derived from CMAKE_SYSTEM_PROCESSOR when empty)")
# Pairs of a processor pattern (CMAKE_SYSTEM_PROCESSOR) and Debian's name, first match wins.
set(debian_architectures
    "^(aarch64|arm64)$" arm64
    "^arm" armhf
    "^(x86_64|AMD64|amd64)$" amd64
    "^i[3-6]86$" i386
    "^riscv64$" riscv64
    "^ppc64le$" ppc64el
    "^s390x$" s390x
    "^mips64el$" mips64el
    "^loongarch64$" loong64
)
if(NOT STREAM_STATUS_DEB_ARCH)
    list(LENGTH debian_architectures pair_items)
    math(EXPR last_pattern "${pair_items} - 2")
    foreach(i RANGE 0 ${last_pattern} 2)
        list(GET debian_architectures ${i} pattern)
        if(CMAKE_SYSTEM_PROCESSOR MATCHES "${pattern}")
            math(EXPR name_index "${i} + 1")
            list(GET debian_architectures ${name_index} STREAM_STATUS_DEB_ARCH)
            break()
        endif()
    endforeach()
endif()
if(NOT STREAM_STATUS_DEB_ARCH)
    message(STATUS "No Debian architecture known for processor ${CMAKE_SYSTEM_PROCESSOR}: the "
        "package needs -DSTREAM_STATUS_DEB_ARCH=NAME")
endif()
