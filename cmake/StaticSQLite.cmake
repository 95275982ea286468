# QUORVEL_BUNDLE_SQLITE on Linux: SQLite compiled from the pinned
# amalgamation into libquorvel.so itself, for the packages that carry the
# library to machines that may have no libsqlite3 (the npm package, a
# wheel).  SQLite's defaults otherwise (thread-safe).  The version script
# keeps its symbols inside the library: a host's own SQLite, if it loads
# one, stays apart from it.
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

find_package(Threads REQUIRED)
add_library(sqlite3_static STATIC "${sqlite_dir}/sqlite3.c")
set_target_properties(sqlite3_static PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
# Third-party code: its warnings are not ours to keep clean.
target_compile_options(sqlite3_static PRIVATE -w)
target_include_directories(sqlite3_static SYSTEM INTERFACE "${sqlite_dir}")
target_link_libraries(sqlite3_static PUBLIC Threads::Threads m ${CMAKE_DL_LIBS})
add_library(SQLite::SQLite3 ALIAS sqlite3_static)
set(QUORVEL_SQLITE_SOURCE_DIR_USED "${sqlite_dir}" CACHE INTERNAL "")
