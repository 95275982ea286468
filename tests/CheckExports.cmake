cmake_minimum_required(VERSION 3.21)
# Fails unless the shared library defines exactly the nine functions of
# quorvel.h in its dynamic symbol table.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND found "${name}")
endforeach()
list(SORT found)
set(expected CountRowsinDB CreateTableinDB GetDATAfromDB GetDBPath GetDateTimeOfDB QuorvelLastError SetCustomPath SetDBPath
    UpdateValueinDB)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${found}")
