# Install layout and the Debian package (cpack -G DEB in the build directory), for the build's
# own architecture: amd64 natively, arm64 or armhf with the toolchain files next to this one.
include(GNUInstallDirs)

# Where Debian's web servers look for CGI programs.
install(TARGETS stream-status.cgi RUNTIME DESTINATION lib/cgi-bin)

# The status page: static files the web server configurations serve at /streams/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/stream-status/web)

# The package's maintainer; a device builder sets the address to its own.
set(STREAM_STATUS_MAINTAINER_EMAIL "stream-status@example.org"
    CACHE STRING "Contact address of the package's maintainer")
set(STREAM_STATUS_MAINTAINER "The stream-status authors <${STREAM_STATUS_MAINTAINER_EMAIL}>")

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/stream-status)
set(deploy_dir ${PROJECT_SOURCE_DIR}/deploy)

# The lighttpd snippet for an existing lighttpd: the shared files, and a conf-available file
# that says where the program and the users file are. Disabled until
# "lighty-enable-mod stream-status".
install(FILES ${deploy_dir}/lighttpd/stream-status.conf ${deploy_dir}/lighttpd/stream-status-login.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/stream-status/lighttpd)
install(FILES ${deploy_dir}/lighttpd/50-stream-status.conf DESTINATION /etc/lighttpd/conf-available)
file(WRITE ${PROJECT_BINARY_DIR}/conffiles "/etc/lighttpd/conf-available/50-stream-status.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles)

# The system bus policy that lets www-data make the program's one call.
install(FILES ${deploy_dir}/dbus/stream-status.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)

# Whole configurations, which replace another package's files, are examples to copy.
install(FILES ${deploy_dir}/lighttpd/lighttpd.conf DESTINATION ${doc_dir}/examples/lighttpd)
install(FILES ${deploy_dir}/nginx/stream-status.conf ${deploy_dir}/nginx/stream-status-params.conf
    ${deploy_dir}/nginx/fcgiwrap.default DESTINATION ${doc_dir}/examples/nginx)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/docs/api.md
    DESTINATION ${doc_dir})

# Debian's copyright file and changelog (compressed without a time stamp, as dpkg expects).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${doc_dir})
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed: ${gzip_status}")
endif()
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${doc_dir})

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
set(CPACK_PACKAGE_CONTACT "${STREAM_STATUS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STREAM_STATUS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program reporting the device's RTP streams as JSON")
# The extended description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "stream-status.cgi answers a JSON request over HTTP with the RTP
streams the device's media streaming service publishes on the system bus:
addresses, ports, protocols and state of each. A web server runs it for every
request through CGI.
.
The package holds the program, a lighttpd configuration snippet (enable it
with lighty-enable-mod stream-status), the system bus policy that lets the web
server's user ask the streaming service, and example configurations for a
dedicated lighttpd or nginx serving the API over HTTPS behind a login.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_STRIP_FILES ON)
# Versions of the libraries the program is built against, as dpkg-shlibdeps would derive them
# from the symbols files; libstdc++ and libgcc come with the compiler.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | nginx")
include(CPack)
