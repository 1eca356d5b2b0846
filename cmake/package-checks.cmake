# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). Without dpkg-shlibdeps
# CPack only warns and writes a package with no dependencies, which then fails on a device
# lacking a library; without file(1) it cannot find the programs to ask about. Stop instead, so
# that no such package is ever written.
cmake_policy(SET CMP0109 NEW) # a program must be executable to count
find_program(STREAM_STATUS_SHLIBDEPS dpkg-shlibdeps)
find_program(STREAM_STATUS_FILE file)
set(missing_tools)
if(NOT STREAM_STATUS_SHLIBDEPS)
    list(APPEND missing_tools "dpkg-shlibdeps (package dpkg-dev)")
endif()
if(NOT STREAM_STATUS_FILE)
    list(APPEND missing_tools "file (package file)")
endif()
if(missing_tools)
    list(JOIN missing_tools " and " missing_text)
    message(FATAL_ERROR "The package's dependencies cannot be computed without ${missing_text}: "
        "install it and run cpack again")
endif()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "No Debian architecture is known for this build's processor: configure "
        "again with -DSTREAM_STATUS_DEB_ARCH=NAME (dpkg-architecture -L lists the names)")
endif()
# Set by cmake/hardening.cmake when the programs were built without the hardening flags asked for.
if(CPACK_STREAM_STATUS_UNHARDENED)
    message(FATAL_ERROR "The programs were built without Debian's hardening flags: "
        "${CPACK_STREAM_STATUS_UNHARDENED}. Configure the build directory again (cmake -S . -B "
        "build), build it, then run cpack; or choose no hardening with -DSTREAM_STATUS_HARDENING=OFF")
endif()
