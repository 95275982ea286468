cmake_minimum_required(VERSION 3.21)
# Fails, showing the table as it should read, unless docs/windows.md's table
# of exports is the one the export list (Quorvel/exports.txt) makes.  The
# configure step writes it into the page of the source tree whenever the
# list changes; this guards the page as it is committed.
#   cmake -DEXPORTS=.../exports.txt -DDOC=.../docs/windows.md -P CheckExportTable.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Exports.cmake)
quorvel_export_table_in_page("${EXPORTS}" "${DOC}" OFF table)
if(NOT table STREQUAL "same")
    message(FATAL_ERROR "${DOC}: the table of exports is not the export list's; configure the build again to "
        "write it, or write it so:\n${table}")
endif()
message(STATUS "${DOC}: the table of exports lists ${EXPORTS}")
