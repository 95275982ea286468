cmake_minimum_required(VERSION 3.21)
# Fails unless Quorvel.dll exports exactly the functions of quorvel.h with
# the ordinals 1 to 9 and imports nothing but Windows system DLLs: sqlite3.dll is
# delay-loaded (Quorvel/platform/windows/SQLiteBinding.cpp), never left to
# the loader's search.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()

# The name table lists "[index] Name"; the ordinal is the index plus the
# ordinal base, which must be 1.
if(NOT listing MATCHES "Ordinal Base 1\n")
    message(FATAL_ERROR "the ordinal base of ${LIBRARY} is not 1")
endif()
string(FIND "${listing}" "[Ordinal/Name Pointer] Table" at)
string(SUBSTRING "${listing}" ${at} -1 names_section)
string(REGEX REPLACE "\n\n.*" "" names_section "${names_section}")
string(REPLACE "\n" ";" names_lines "${names_section}")
set(found "")
foreach(line IN LISTS names_lines)
    if(line MATCHES "^[ \t]*.[ ]*([0-9]+). ([A-Za-z_0-9]+)$")
        math(EXPR ordinal "${CMAKE_MATCH_1} + 1")
        list(APPEND found "${ordinal}=${CMAKE_MATCH_2}")
    endif()
endforeach()
list(SORT found COMPARE NATURAL)
set(expected 1=SetDBPath 2=UpdateValueinDB 3=CreateTableinDB 4=CountRowsinDB 5=GetDateTimeOfDB
    6=GetDBPath 7=GetDATAfromDB 8=SetCustomPath 9=QuorvelLastError)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exports: ${found}\nexpected: ${expected}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
set(allowed kernel32.dll msvcrt.dll shell32.dll user32.dll advapi32.dll)
foreach(entry IN LISTS imports)
    string(REPLACE "DLL Name: " "" name "${entry}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-")
        message(FATAL_ERROR "Quorvel.dll imports ${name}, which is not a system DLL")
    endif()
    list(APPEND names "${lower}")
endforeach()
message(STATUS "exports: ${found}; imports: ${names}")
