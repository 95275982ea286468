cmake_minimum_required(VERSION 3.21)
# Fails unless the shared library defines exactly the functions of the
# export list (Quorvel/exports.txt) in its dynamic symbol table, and the
# public header declares exactly those.
#   cmake -DLIBRARY=... -DNM=... -DEXPORTS=.../exports.txt -DHEADER=.../quorvel.h -P CheckExports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Exports.cmake)
quorvel_read_exports("${EXPORTS}" listed)
set(expected ${listed_NAMES})
list(SORT expected)

file(READ "${HEADER}" header)
string(REGEX MATCHALL "\nQUORVEL_API [^;(]*[ *]([A-Za-z_0-9]+)\\(" declared "${header}")
list(TRANSFORM declared REPLACE ".*[ *]([A-Za-z_0-9]+)\\($" "\\1")
list(SORT declared)
if(NOT declared STREQUAL expected)
    message(FATAL_ERROR "the header declares: ${declared}\nthe export list: ${expected}")
endif()

if(DEFINED NM)
    execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
        OUTPUT_VARIABLE listing RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "nm failed on ${LIBRARY}")
    endif()
    string(REGEX MATCHALL "[^\n]+" found "${listing}")
    list(TRANSFORM found REPLACE "^.* " "")
    list(SORT found)
    if(NOT found STREQUAL expected)
        message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
    endif()
    message(STATUS "exports: ${found}")
endif()
