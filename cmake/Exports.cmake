# Reads Quorvel/exports.txt, the one list of the library's exports, into
# two lists of the caller's scope: <prefix>_NAMES and <prefix>_ORDINALS, in
# the file's order.  Used by the build and by the export checks (in script
# mode, with cmake -P).
function(quorvel_read_exports file prefix)
    file(STRINGS "${file}" lines REGEX "^[A-Za-z_]")
    set(names "")
    set(ordinals "")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^([A-Za-z_][A-Za-z_0-9]*) +([0-9]+)$")
            message(FATAL_ERROR "${file}: not NAME ORDINAL: ${line}")
        endif()
        list(APPEND names "${CMAKE_MATCH_1}")
        list(APPEND ordinals "${CMAKE_MATCH_2}")
    endforeach()
    set(${prefix}_NAMES "${names}" PARENT_SCOPE)
    set(${prefix}_ORDINALS "${ordinals}" PARENT_SCOPE)
endfunction()
