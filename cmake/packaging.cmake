# Install layout and the Debian packages (cpack -G DEB in the build directory), for the build's
# own architecture: amd64 natively, arm64 or armhf with the toolchain files next to this one.
# Two packages: stream-status (component "main", everything installed without a component) and
# the test-only stream-status-simulator (component "simulator").
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)

# Every installed program, and the libraries linked into it, with Debian's hardening flags.
stream_status_harden(cgi stream_status_objects stream-status.cgi stream-metrics.cgi)

# Where no web server's default configuration maps a URL (Debian's lighttpd and Apache serve
# /usr/lib/cgi-bin/ at /cgi-bin/ once CGI is on, with no login): only the configurations that
# put their login in front of it name the program.
install(TARGETS stream-status.cgi stream-metrics.cgi
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stream-status)
# Prints the device's Digest realm for the lighttpd configurations, and asks for the scraper's
# client certificate once the fleet CA's is installed; lighttpd runs both by include_shell.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/lighttpd/lighttpd-realm
    ${PROJECT_SOURCE_DIR}/deploy/lighttpd/lighttpd-scrape-ca
    DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/stream-status)

# The login command for the servers' users files.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/stream-status-passwd/stream-status-passwd
    DESTINATION ${CMAKE_INSTALL_SBINDIR})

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
    ${deploy_dir}/lighttpd/stream-metrics.conf ${deploy_dir}/lighttpd/stream-metrics-login.conf
    ${deploy_dir}/lighttpd/stream-status-limit.lua ${deploy_dir}/lighttpd/stream-status-program-env.lua
    ${deploy_dir}/lighttpd/stream-status-login-log.lua ${deploy_dir}/lighttpd/stream-status-https.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/stream-status/lighttpd)
install(CODE "set(snippet_source \"${deploy_dir}/lighttpd/50-stream-status.conf\")
    set(snippet_output \"${PROJECT_BINARY_DIR}/lighttpd/50-stream-status.conf\")
    set(snippet_libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}\")
    set(snippet_datadir \"${CMAKE_INSTALL_DATADIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/lighttpd-snippet.cmake\")")
file(WRITE ${PROJECT_BINARY_DIR}/conffiles "/etc/lighttpd/conf-available/50-stream-status.conf\n")

# The system bus policy that lets www-data make the program's one call.
install(FILES ${deploy_dir}/dbus/stream-status.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)

# Whole configurations, which replace another package's files, are examples to copy.
install(FILES ${deploy_dir}/lighttpd/lighttpd.conf DESTINATION ${doc_dir}/examples/lighttpd)
install(FILES ${deploy_dir}/nginx/stream-status.conf ${deploy_dir}/nginx/stream-status-params.conf
    ${deploy_dir}/nginx/stream-status-scrape.conf ${deploy_dir}/nginx/fcgiwrap.default DESTINATION ${doc_dir}/examples/nginx)
install(FILES ${deploy_dir}/nginx/fcgiwrap.service.d/stream-status.conf
    DESTINATION ${doc_dir}/examples/nginx/fcgiwrap.service.d)
# The per-address limits a device owner adds: a connection cap and the login-guessing jails.
install(FILES ${deploy_dir}/nftables/stream-status.nft DESTINATION ${doc_dir}/examples/nftables)
install(FILES ${deploy_dir}/fail2ban/filter.d/stream-status-lighttpd.conf
    ${deploy_dir}/fail2ban/filter.d/stream-status-nginx.conf
    DESTINATION ${doc_dir}/examples/fail2ban/filter.d)
install(FILES ${deploy_dir}/fail2ban/jail.d/stream-status.conf
    DESTINATION ${doc_dir}/examples/fail2ban/jail.d)
install(FILES ${deploy_dir}/fail2ban/action.d/stream-status-nftables.conf
    DESTINATION ${doc_dir}/examples/fail2ban/action.d)
# The Prometheus server's side of the metrics: a fleet's scrape job, alerts and their tests.
install(FILES ${deploy_dir}/prometheus/prometheus.yml ${deploy_dir}/prometheus/devices.yml
    ${deploy_dir}/prometheus/stream-status-rules.yml
    ${deploy_dir}/prometheus/stream-status-rules.test.yml DESTINATION ${doc_dir}/examples/prometheus)
# The fleet console, pages Prometheus serves at /consoles/ (docs/monitoring.md installs them).
install(FILES ${deploy_dir}/prometheus/consoles/stream-status.html
    ${deploy_dir}/prometheus/consoles/stream-status-device.html
    DESTINATION ${doc_dir}/examples/prometheus/consoles)
install(FILES ${deploy_dir}/prometheus/console_libraries/stream-status.lib
    DESTINATION ${doc_dir}/examples/prometheus/console_libraries)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/docs/api.md
    ${PROJECT_SOURCE_DIR}/docs/monitoring.md DESTINATION ${doc_dir})

# stream_status_gzip SOURCE OUTPUT: OUTPUT is SOURCE compressed as Debian ships documentation
# (gzip -9n: no name, no time stamp), made again when SOURCE changes.
function(stream_status_gzip source output)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
        message(FATAL_ERROR "gzip of ${source} failed: ${gzip_status}")
    endif()
endfunction()

# The manual pages, written by hand in roff: neither command has a --version for help2man.
set(man_pages ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_pages})
stream_status_gzip(${PROJECT_SOURCE_DIR}/tools/stream-status-passwd/stream-status-passwd.8
    ${man_pages}/stream-status-passwd.8.gz)
install(FILES ${man_pages}/stream-status-passwd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The packages' version; another is given only to test an upgrade from an older package.
set(STREAM_STATUS_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING "Version of the Debian packages")

# Debian's copyright file and changelog (compressed without a time stamp, as dpkg expects).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
stream_status_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${doc_dir})

# What lintian --pedantic says of the packages that is so by design, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian/stream-status
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)

# The package's scripts: postinst gives the device a Digest realm of its own on first install.
# prerm disables the lighttpd snippet when the package is removed.
file(COPY ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm DESTINATION ${PROJECT_BINARY_DIR}/debian)

# The simulator, for trying the web side on a device before the streaming service exists: the
# program, a fixture to start with and a bus policy that lets root own the service's name. Left
# out with the tests (BUILD_TESTING=OFF) unless STREAM_STATUS_SIMULATOR asks for it.
set(package_components main)
if(TARGET stream-simulator)
    stream_status_harden(stream-simulator)
    list(APPEND package_components simulator)
    set(simulator_share ${CMAKE_INSTALL_DATADIR}/stream-status-simulator)
    install(TARGETS stream-simulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/streams.json DESTINATION ${simulator_share}
        COMPONENT simulator)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian/stream-status-simulator
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT simulator)
    stream_status_gzip(${PROJECT_SOURCE_DIR}/tools/stream-simulator/stream-simulator.1
        ${man_pages}/stream-simulator.1.gz)
    install(FILES ${man_pages}/stream-simulator.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT simulator)
    install(FILES ${deploy_dir}/dbus/stream-simulator.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d COMPONENT simulator)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/stream-status-simulator COMPONENT simulator)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_PACKAGE_NAME stream-status)
set(CPACK_PACKAGE_VERSION ${STREAM_STATUS_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${STREAM_STATUS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STREAM_STATUS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${STREAM_STATUS_DEB_ARCH})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Versions of the libraries the programs are built against, as dpkg-shlibdeps derives them from
# the symbols files, after the relations given here. cmake/package-checks.cmake stops the
# package build when dpkg-shlibdeps is missing: CPack alone would warn and write a package that
# depends on nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-checks.cmake)
set(system_bus "default-dbus-system-bus | dbus-system-bus")

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME stream-status)
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION web)
# The summary is the description's first line; the rest is the extended description.
set(CPACK_DEBIAN_MAIN_DESCRIPTION "CGI program reporting the device's RTP streams as JSON
stream-status.cgi answers a JSON request over HTTP with the RTP
streams the device's media streaming service publishes on the system bus:
addresses, ports, protocols and state of each. A web server runs it for every
request through CGI.
.
The package holds the program, the stream-status-passwd command that adds,
changes and removes logins, a lighttpd configuration snippet (enable it
with lighty-enable-mod stream-status), the system bus policy that lets the web
server's user ask the streaming service, and example configurations for a
dedicated lighttpd or nginx serving the API over HTTPS behind a login.
.
stream-metrics.cgi publishes the same streams as Prometheus metrics at
/metrics; example Prometheus configuration and alerting rules for a fleet of
devices come with it.")
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "${system_bus}")
# stream-status-passwd makes nginx's password hashes with openssl.
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS openssl)
# The program's diagnostics go to syslog(): on a systemd device journald takes them, elsewhere
# a syslog daemon must run (docs/deploy.md). Both configurations run the program through
# fcgiwrap; the lighttpd ones need lighttpd's mod_magnet (lighttpd-modules-lua) for their guess
# limit and headers; fail2ban and nftables take the example limits of the guide.
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS
    "lighttpd | nginx, lighttpd-modules-lua, fcgiwrap, rsyslog | system-log-daemon, fail2ban, nftables")
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles
    ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm
    ${PROJECT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME stream-status-simulator)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "TEST ONLY: stand-in streaming service for stream-status
TEST ONLY: never install this on a device in service. stream-simulator
publishes RTP streams from a JSON fixture on the system bus under the
streaming service's own name, so that the web side of stream-status can be
tried before the real service exists.
.
The package holds the simulator, a fixture to start with
(/usr/share/stream-status-simulator/streams.json) and a system bus policy that
lets root own the service's name. Start it as root:
stream-simulator /usr/share/stream-status-simulator/streams.json &")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS "${system_bus}")
include(CPack)
