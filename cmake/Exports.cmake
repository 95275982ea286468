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

# docs/windows.md's table of exports is made from the same list: the lines
# between its two markers.  Sets <result> to "same" when the page holds the
# table the list makes, "written" when UPDATE is true and the page was
# written with it, and otherwise to the table as it should read.  Fails when
# the page has no markers.
function(quorvel_export_table_in_page exports page_file update result)
    quorvel_read_exports("${exports}" listed)
    set(begin_marker "<!-- The table of exports, made from Quorvel/exports.txt (cmake/Exports.cmake): -->\n")
    set(end_marker "<!-- end of the table of exports -->\n")
    set(table "| Ordinal | Function |\n|---|---|\n")
    foreach(name ordinal IN ZIP_LISTS listed_NAMES listed_ORDINALS)
        string(APPEND table "| ${ordinal} | `${name}` |\n")
    endforeach()

    file(READ "${page_file}" page)
    string(FIND "${page}" "${begin_marker}" begin)
    string(FIND "${page}" "${end_marker}" end)
    if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
        message(FATAL_ERROR "${page_file}: no table of exports between the markers\n${begin_marker}${end_marker}")
    endif()
    string(LENGTH "${begin_marker}" begin_length)
    math(EXPR table_start "${begin} + ${begin_length}")
    math(EXPR table_length "${end} - ${table_start}")
    string(SUBSTRING "${page}" ${table_start} ${table_length} written)
    if(written STREQUAL table)
        set(${result} same PARENT_SCOPE)
    elseif(update)
        string(SUBSTRING "${page}" 0 ${table_start} before)
        string(SUBSTRING "${page}" ${end} -1 after)
        file(WRITE "${page_file}" "${before}${table}${after}")
        set(${result} written PARENT_SCOPE)
    else()
        set(${result} "${table}" PARENT_SCOPE)
    endif()
endfunction()
