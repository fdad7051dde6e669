# The Windows program leaves the build without its debug sections: they made up most of
# tavo-client.exe (about 240 of 257 MB), and Windows maps and charges them to the
# process from start-up. They go to NAME.debug beside the program, which gdb finds
# through the .gnu_debuglink section objcopy leaves in it.
function(tavo_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy to split the debug sections of ${target} off")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMENT "Splitting the debug sections of ${target} off into $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
