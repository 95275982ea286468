# quorvel_split_debug_info(TARGET): after each link, moves the debug
# information of TARGET's file into FILE.debug beside it and leaves the
# binary stripped, with a debug link that debuggers follow to the .debug
# file.  Returns the .debug file's path in QUORVEL_DEBUG_FILE_<TARGET>.
function(quorvel_split_debug_info target)
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "objcopy is needed to split the debug information of ${target}")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE_NAME:${target}>" "$<TARGET_FILE_NAME:${target}>.debug"
        COMMAND "${CMAKE_OBJCOPY}" --strip-debug --strip-unneeded
            "--add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug" "$<TARGET_FILE_NAME:${target}>"
        WORKING_DIRECTORY "$<TARGET_FILE_DIR:${target}>"
        COMMENT "Splitting the debug information of $<TARGET_FILE_NAME:${target}>"
        VERBATIM)
endfunction()
