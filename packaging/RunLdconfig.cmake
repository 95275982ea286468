# Run at install time, after the library is in place: an install into a
# folder the loader searches (/usr, /usr/local) by root, with no DESTDIR,
# refreshes the loader's cache, so that programs find libquorvel.so.2 at
# once (Debian's loader reads /usr/local/lib from that cache only).  Other
# prefixes, staged installs (DESTDIR, the packages) and installs by other
# users are left alone: the loader's path is theirs to set.
if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$" OR NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE quorvel_user_id OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorvel_id_result)
if(NOT quorvel_id_result EQUAL 0 OR NOT quorvel_user_id STREQUAL "0")
    message(STATUS "Not root: run ldconfig as root so that the loader finds libquorvel.so.2")
    return()
endif()
find_program(QUORVEL_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT QUORVEL_LDCONFIG)
    message(WARNING "ldconfig not found: run it so that the loader finds libquorvel.so.2")
    return()
endif()
message(STATUS "Running ${QUORVEL_LDCONFIG}, so that the loader finds libquorvel.so.2")
execute_process(COMMAND "${QUORVEL_LDCONFIG}" RESULT_VARIABLE quorvel_ldconfig_result)
if(NOT quorvel_ldconfig_result EQUAL 0)
    message(WARNING "ldconfig failed (${quorvel_ldconfig_result}): run it so that the loader finds libquorvel.so.2")
endif()
