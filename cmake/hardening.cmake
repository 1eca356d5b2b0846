# Debian's hardening flags (stack protector, _FORTIFY_SOURCE, format checks, full RELRO with
# BIND_NOW), as a Debian package build would use them, taken from dpkg-buildflags for the
# target's architecture (dpkg-architecture -aARCH for a cross build), for what the packages
# ship: stream_status_harden(TARGET...) gives them to the named targets (cmake/packaging.cmake
# names every installed program and the libraries in it). The tests' own code goes without:
# they ignore results on purpose where fortified glibc wants them used.
#
# Asked at every configure rather than read from CFLAGS and friends: CMake ignores CPPFLAGS,
# where _FORTIFY_SOURCE is, and reads CFLAGS/CXXFLAGS/LDFLAGS only when a build directory is
# first configured, so a flag set in the environment later would silently never arrive.
# Expects STREAM_STATUS_DEB_ARCH (cmake/debian-arch.cmake).
option(STREAM_STATUS_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

function(stream_status_harden)
endfunction()
if(NOT STREAM_STATUS_HARDENING)
    message(STATUS "Hardening flags: off (-DSTREAM_STATUS_HARDENING=OFF)")
    return()
endif()
# _FORTIFY_SOURCE needs the optimiser (glibc warns, and warnings are errors in CI); the
# sanitizers and the fuzzer check what these flags check, and more.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR STREAM_STATUS_SANITIZE OR STREAM_STATUS_FUZZ)
    message(STATUS "Hardening flags: not for a debug, sanitizer or fuzzing build")
    return()
endif()

# Another architecture's flags could be wrong for this one (-fcf-protection is x86's alone).
if(NOT STREAM_STATUS_DEB_ARCH)
    set(CPACK_STREAM_STATUS_UNHARDENED
        "no Debian architecture was known for processor ${CMAKE_SYSTEM_PROCESSOR}")
    message(STATUS "Hardening flags: none, no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
    return()
endif()

find_program(STREAM_STATUS_DPKG_BUILDFLAGS dpkg-buildflags)
find_program(STREAM_STATUS_DPKG_ARCHITECTURE dpkg-architecture)
# A build for trying things needs no dpkg-dev; a package of it would be unhardened without
# saying so, so cmake/package-checks.cmake refuses to make one.
if(NOT STREAM_STATUS_DPKG_BUILDFLAGS OR NOT STREAM_STATUS_DPKG_ARCHITECTURE)
    set(CPACK_STREAM_STATUS_UNHARDENED
        "dpkg-buildflags (package dpkg-dev) was missing when the build directory was configured")
    message(WARNING "Hardening flags: none, dpkg-buildflags not found. Install dpkg-dev and "
        "configure again for Debian's hardening flags; the package build refuses this build.")
    return()
endif()

# Prints the named flags (CFLAGS, CPPFLAGS, ...) for the target into the variable.
function(stream_status_buildflags variable name)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${STREAM_STATUS_DPKG_ARCHITECTURE} -a${STREAM_STATUS_DEB_ARCH}
            -c ${STREAM_STATUS_DPKG_BUILDFLAGS} --get ${name}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_VARIABLE complaint RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${name} failed: ${complaint}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type keeps its own optimisation and debug information, and the file prefix map
    # would name the directory cmake ran in: only the hardening and warning flags are taken.
    list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*)$")
    set(${variable} ${flags} PARENT_SCOPE)
endfunction()

stream_status_buildflags(hardening_cppflags CPPFLAGS)
stream_status_buildflags(hardening_cflags CFLAGS)
stream_status_buildflags(hardening_cxxflags CXXFLAGS)
stream_status_buildflags(hardening_ldflags LDFLAGS)
set(STREAM_STATUS_HARDENING_COMPILE ${hardening_cppflags}
    "$<$<COMPILE_LANGUAGE:C>:${hardening_cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxxflags}>")
set(STREAM_STATUS_HARDENING_LINK ${hardening_ldflags})
function(stream_status_harden)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE ${STREAM_STATUS_HARDENING_COMPILE})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_link_options(${target} PRIVATE ${STREAM_STATUS_HARDENING_LINK})
        endif()
    endforeach()
endfunction()
message(STATUS "Hardening flags (${STREAM_STATUS_DEB_ARCH}): ${hardening_cppflags} "
    "${hardening_cxxflags} ${hardening_ldflags}")
