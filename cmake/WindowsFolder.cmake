# build/windows/windows: what a Windows host developer takes.  The DLL, the
# SQLite DLL it imports, the MinGW import library, the .def file (from which
# MSVC's lib.exe makes an import library), the header and the command-line
# host.
set(QUORVEL_WINDOWS_FOLDER "${CMAKE_BINARY_DIR}/windows")
add_custom_target(windows_folder ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${QUORVEL_WINDOWS_FOLDER}"
    COMMAND ${CMAKE_COMMAND} -E copy
        $<TARGET_FILE:quorvel>
        $<TARGET_FILE:sqlite3>
        $<TARGET_LINKER_FILE:quorvel>
        "${PROJECT_SOURCE_DIR}/Quorvel/windows/Quorvel.def"
        "${PROJECT_SOURCE_DIR}/Quorvel/include/quorvel.h"
        "${QUORVEL_WINDOWS_FOLDER}"
    COMMENT "Gathering the Windows folder"
    VERBATIM)
if(QUORVEL_BUILD_TOOLS)
    add_custom_command(TARGET windows_folder POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvel_cli> "${QUORVEL_WINDOWS_FOLDER}"
        VERBATIM)
    add_dependencies(windows_folder quorvel_cli)
endif()
add_dependencies(windows_folder quorvel sqlite3)
