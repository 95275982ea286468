# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files of the packages are
# staged: the packaged quorvel command loses its RUNPATH, because the
# package puts the library into a folder the loader searches anyway (Debian
# keeps RUNPATH for private libraries only).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    string(LENGTH "${file}" length)
    string(LENGTH "${CPACK_QUORVEL_CLI_PATH}" tail)
    math(EXPR start "${length} - ${tail}")
    if(start GREATER_EQUAL 0)
        string(SUBSTRING "${file}" ${start} -1 ending)
        if(ending STREQUAL CPACK_QUORVEL_CLI_PATH AND NOT IS_SYMLINK "${file}")
            file(RPATH_REMOVE FILE "${file}")
            message(STATUS "No RUNPATH in the package: ${file}")
        endif()
    endif()
endforeach()
