# Run at install time (install(CODE) in cmake/packaging.cmake): writes the lighttpd snippet with
# the paths of this install, so that a --prefix /usr/local install names /usr/local, and installs
# it into lighttpd's conf-available. The source names Debian's paths (/usr), which the tests
# render from as they stand. Expects snippet_source, snippet_output, snippet_libexecdir and
# snippet_datadir (GNUInstallDirs' directories, relative to the prefix or absolute).
foreach(kind libexecdir datadir)
    if(IS_ABSOLUTE "${snippet_${kind}}")
        set(${kind} "${snippet_${kind}}")
    else()
        set(${kind} "${CMAKE_INSTALL_PREFIX}/${snippet_${kind}}")
    endif()
endforeach()

file(READ "${snippet_source}" snippet)
# Each Debian path the snippet names, and where this install put what lies there.
set(snippet_paths
    "/usr/libexec/stream-status/" "${libexecdir}/stream-status/"
    "/usr/share/stream-status/" "${datadir}/stream-status/"
)
list(LENGTH snippet_paths path_items)
math(EXPR last_path "${path_items} - 2")
foreach(i RANGE 0 ${last_path} 2)
    list(GET snippet_paths ${i} debian_path)
    math(EXPR installed_index "${i} + 1")
    list(GET snippet_paths ${installed_index} installed_path)
    string(FIND "${snippet}" "${debian_path}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "${snippet_source} no longer names ${debian_path}")
    endif()
    string(REPLACE "${debian_path}" "${installed_path}" snippet "${snippet}")
endforeach()
file(WRITE "${snippet_output}" "${snippet}")
file(INSTALL DESTINATION /etc/lighttpd/conf-available TYPE FILE FILES "${snippet_output}")
