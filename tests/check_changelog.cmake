# Fails, naming the file and line, when the newest entry of the changelog is not the version
# the build gives its packages: an owner reads it before upgrading to that very package.
# Run with -DCHANGELOG=<CHANGELOG.md> -DVERSION=<the packages' version>.
# A local rebuild's "+suffix" (Debian's way to order it after the release it rebuilds) is the
# release's own entry.
string(REGEX REPLACE "\\+.*$" "" release "${VERSION}")

# CMake wraps a fatal message's text; the finding goes out whole, on a line of its own.
function(fail text)
    message("${text}")
    message(FATAL_ERROR "the changelog's newest entry is not the packages' version")
endfunction()

if(NOT EXISTS "${CHANGELOG}")
    fail("${CHANGELOG}: no such file; its newest entry should be \"## ${release}\"")
endif()
# Read whole, not as a list of lines: a line's semicolons and brackets would split it.
file(READ "${CHANGELOG}" text)
string(FIND "\n${text}" "\n## " start)
if(start EQUAL -1)
    fail("${CHANGELOG}:1: no entry (\"## VERSION\"); the newest should be \"## ${release}\"")
endif()
string(SUBSTRING "${text}" 0 ${start} before)
string(REGEX MATCHALL "\n" breaks "${before}")
list(LENGTH breaks number)
math(EXPR number "${number} + 1")
string(SUBSTRING "${text}" ${start} -1 rest)
string(REGEX MATCH "^[^\n]*" heading "${rest}")
string(REGEX MATCH "^## ([^ ]+)" newest "${heading}")
if(NOT CMAKE_MATCH_1 STREQUAL release)
    set(finding "the newest entry is \"${heading}\", but the packages' version is ${VERSION}")
    fail("${CHANGELOG}:${number}: ${finding}: add an entry \"## ${release}\" above it")
endif()
message(STATUS "${CHANGELOG}:${number}: the newest entry is ${release}, the packages' version")
