# Install layout and the Debian package (cpack -G DEB in the build directory), for the build's
# own architecture: amd64 natively, arm64 or armhf with the toolchain files next to this one.
include(GNUInstallDirs)

# Where Debian's web servers look for CGI programs.
install(TARGETS stream-status.cgi RUNTIME DESTINATION lib/cgi-bin)

# The status page: static files the web server configurations serve at /streams/.
set(status_page_dir ${CMAKE_INSTALL_DATADIR}/stream-status/web)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${status_page_dir})

# The web server snippet, when the tree has one: installed beside the program's other files
# and enabled through a conf-available file that says where the program is.
set(lighttpd_snippet ${PROJECT_SOURCE_DIR}/deploy/lighttpd/stream-status.conf)
set(lighttpd_conf_available /etc/lighttpd/conf-available/50-stream-status.conf)
if(EXISTS ${lighttpd_snippet})
    install(FILES ${lighttpd_snippet} DESTINATION ${CMAKE_INSTALL_DATADIR}/stream-status/lighttpd)
    file(WRITE ${PROJECT_BINARY_DIR}/50-stream-status.conf
        "# Enable with: lighty-enable-mod stream-status\n"
        "var.stream_status_program = \"/usr/lib/cgi-bin/stream-status.cgi\"\n"
        "var.stream_status_page = \"/usr/${status_page_dir}\"\n"
        "include \"/usr/share/stream-status/lighttpd/stream-status.conf\"\n")
    install(FILES ${PROJECT_BINARY_DIR}/50-stream-status.conf
        DESTINATION /etc/lighttpd/conf-available)
    file(WRITE ${PROJECT_BINARY_DIR}/conffiles "${lighttpd_conf_available}\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles)
endif()

# Debian's names for the target processors.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stream-status)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stream-status maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program reporting the device's RTP streams as JSON")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_STRIP_FILES ON)
# Versions of the libraries the program is built against, as dpkg-shlibdeps would derive them
# from the symbols files; libstdc++ and libgcc come with the compiler.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd")
include(CPack)
