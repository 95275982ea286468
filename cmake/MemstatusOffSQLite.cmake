# A SQLite built with SQLITE_DEFAULT_MEMSTATUS=0 (memory statistics off, as
# many distributions and applications build it), for the test that runs the
# shared-SQLite suite on it.  It is the pinned amalgamation with SQLite's
# defaults otherwise (thread-safe), built under the same file name as the
# SQLite the build uses, so that the test process loads it in its place:
#   Linux    <build>/memstatus-off/libsqlite3.so.0, found through LD_LIBRARY_PATH
#   Windows  <build>/bin/memstatus-off/sqlite3.dll, beside copies of
#            quorvel_tests.exe and Quorvel.dll (Windows loads a DLL from the
#            program's own folder first)
#
# quorvel_memstatus_off_sqlite(<dir-var> <missing-var>) sets <dir-var> to that
# folder, or <missing-var> to the reason it cannot be built (the Linux build
# fetches the amalgamation only for this; without it the test is skipped).

function(quorvel_memstatus_off_sqlite dir_var missing_var)
    set(${missing_var} "" PARENT_SCOPE)
    if(WIN32)
        # The Windows build has already fetched the amalgamation for sqlite3.dll.
        set(sqlite_dir "${QUORVEL_SQLITE_SOURCE_DIR_USED}")
        set(out_dir "${CMAKE_BINARY_DIR}/bin/memstatus-off")
    else()
        execute_process(
            COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh" "${CMAKE_BINARY_DIR}/_deps"
            OUTPUT_VARIABLE sqlite_dir
            ERROR_VARIABLE fetch_error
            RESULT_VARIABLE fetch_result
            TIMEOUT 300
            OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_STRIP_TRAILING_WHITESPACE)
        if(NOT fetch_result EQUAL 0)
            string(REPLACE "\n" " " fetch_error "${fetch_error}")
            set(${missing_var}
                "no SQLite amalgamation at configure time (scripts/fetch-sqlite.sh: ${fetch_result} ${fetch_error}); configure again once npm or the cache has it"
                PARENT_SCOPE)
            message(STATUS "The memory-statistics-off SQLite test will be skipped: scripts/fetch-sqlite.sh failed")
            return()
        endif()
        set(out_dir "${CMAKE_BINARY_DIR}/memstatus-off")
    endif()
    if(NOT EXISTS "${sqlite_dir}/sqlite3.c")
        set(${missing_var} "no sqlite3.c in '${sqlite_dir}'" PARENT_SCOPE)
        return()
    endif()

    add_library(sqlite3_memstatus_off SHARED "${sqlite_dir}/sqlite3.c")
    target_compile_definitions(sqlite3_memstatus_off PRIVATE SQLITE_DEFAULT_MEMSTATUS=0)
    # Third-party code: its warnings are not ours to keep clean.  It stands
    # in for a distribution's SQLite, which carries no sanitizer either.
    target_compile_options(sqlite3_memstatus_off PRIVATE -w $<$<NOT:$<BOOL:${WIN32}>>:-fno-sanitize=all>)
    set_target_properties(sqlite3_memstatus_off PROPERTIES
        OUTPUT_NAME sqlite3
        LIBRARY_OUTPUT_DIRECTORY "${out_dir}"
        RUNTIME_OUTPUT_DIRECTORY "${out_dir}"
        ARCHIVE_OUTPUT_DIRECTORY "${out_dir}")
    if(WIN32)
        set_target_properties(sqlite3_memstatus_off PROPERTIES PREFIX "")
        target_compile_definitions(sqlite3_memstatus_off PRIVATE "SQLITE_API=__declspec(dllexport)")
        # The programs that load it, copied beside it on every build.
        add_custom_target(memstatus_off_test_programs ALL
            COMMAND ${CMAKE_COMMAND} -E copy_if_different
                $<TARGET_FILE:quorvel_tests> $<TARGET_FILE:quorvel> "${out_dir}"
            DEPENDS quorvel_tests quorvel sqlite3_memstatus_off
            COMMENT "Copying quorvel_tests.exe and Quorvel.dll beside the memory-statistics-off sqlite3.dll"
            VERBATIM)
    else()
        # libsqlite3.so.0, the name the programs of the build ask the loader for.
        set_target_properties(sqlite3_memstatus_off PROPERTIES VERSION 0 SOVERSION 0)
        find_package(Threads REQUIRED)
        target_link_libraries(sqlite3_memstatus_off PRIVATE Threads::Threads m ${CMAKE_DL_LIBS})
    endif()
    set(${dir_var} "${out_dir}" PARENT_SCOPE)
endfunction()
