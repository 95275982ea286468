# The SQLite the project ships, compiled from the pinned official
# amalgamation with SQLite's default options (thread-safe, initialising
# itself automatically): sqlite3.dll for the Windows build, and on Linux,
# with QUORVEL_BUNDLED_SQLITE, a static part of libquorvel.so.  The sources
# are fetched into the build tree; nothing of SQLite is kept in the
# repository.
set(QUORVEL_SQLITE_SOURCE_DIR "" CACHE PATH
    "An unpacked SQLite amalgamation; fetched and checked by scripts/fetch-sqlite.sh when empty")

set(sqlite_dir "${QUORVEL_SQLITE_SOURCE_DIR}")
if(NOT sqlite_dir)
    execute_process(
        COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh" "${CMAKE_BINARY_DIR}/_deps"
        OUTPUT_VARIABLE sqlite_dir
        RESULT_VARIABLE fetch_result
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT fetch_result EQUAL 0)
        message(FATAL_ERROR "Could not obtain the SQLite amalgamation (scripts/fetch-sqlite.sh)")
    endif()
endif()
if(NOT EXISTS "${sqlite_dir}/sqlite3.c")
    message(FATAL_ERROR "No sqlite3.c in ${sqlite_dir}")
endif()

if(NOT WIN32)
    # Linux (QUORVEL_BUNDLED_SQLITE): a static archive of position-independent
    # code linked into libquorvel.so.  Its symbols are hidden, and the
    # version script keeps them out of the export table in any case, so a
    # host's own SQLite and this one never meet.
    find_package(Threads REQUIRED)
    add_library(sqlite3 STATIC "${sqlite_dir}/sqlite3.c")
    set_target_properties(sqlite3 PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden)
    target_compile_options(sqlite3 PRIVATE -w)
    target_include_directories(sqlite3 SYSTEM INTERFACE "${sqlite_dir}")
    target_link_libraries(sqlite3 INTERFACE Threads::Threads m ${CMAKE_DL_LIBS})
    add_library(SQLite::SQLite3 ALIAS sqlite3)
    set(QUORVEL_SQLITE_SOURCE_DIR_USED "${sqlite_dir}" CACHE INTERNAL "")
    return()
endif()

# sqlite3.rc is the amalgamation's own version resource (RC_VERONLY: without
# the icon, which the amalgamation does not carry), so that installers can
# compare versions, with the OriginalFilename it lacks: what Explorer's
# details, installers and inventory tools name the file by.
file(READ "${sqlite_dir}/sqlite3.rc" sqlite_rc)
set(internal_name_line "      VALUE \"InternalName\", \"sqlite3\"\n")
string(FIND "${sqlite_rc}" "${internal_name_line}" internal_name_at)
if(internal_name_at EQUAL -1)
    message(FATAL_ERROR "${sqlite_dir}/sqlite3.rc: no InternalName line to add OriginalFilename after")
endif()
string(REPLACE "${internal_name_line}" "${internal_name_line}      VALUE \"OriginalFilename\", \"sqlite3.dll\"\n"
    sqlite_rc "${sqlite_rc}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/sqlite3.rc" CONTENT "${sqlite_rc}" @ONLY)
add_library(sqlite3 SHARED "${sqlite_dir}/sqlite3.c" "${CMAKE_BINARY_DIR}/sqlite3.rc")
set_target_properties(sqlite3 PROPERTIES PREFIX "" OUTPUT_NAME sqlite3)
target_compile_definitions(sqlite3 PRIVATE "$<$<COMPILE_LANGUAGE:C>:SQLITE_API=__declspec(dllexport)>"
    "$<$<COMPILE_LANGUAGE:RC>:RC_VERONLY>")
set_property(TARGET sqlite3 APPEND PROPERTY INCLUDE_DIRECTORIES "${sqlite_dir}")
# Third-party code: its warnings are not ours to keep clean.
target_compile_options(sqlite3 PRIVATE -w)
target_include_directories(sqlite3 SYSTEM INTERFACE "${sqlite_dir}")
# The list of its exports, from which Quorvel's delay-import library for it
# is made (Quorvel/CMakeLists.txt).
set(QUORVEL_SQLITE_DEF_FILE "${CMAKE_BINARY_DIR}/sqlite3.def")
target_link_options(sqlite3 PRIVATE "LINKER:--output-def,${QUORVEL_SQLITE_DEF_FILE}")
add_library(SQLite::SQLite3 ALIAS sqlite3)
set(QUORVEL_SQLITE_SOURCE_DIR_USED "${sqlite_dir}" CACHE INTERNAL "")
