# Run by cpack on the files it is about to package (CPACK_PRE_BUILD_SCRIPTS).
# CPack strips the programs with a plain strip, which keeps the .comment and
# .note sections; remove them too, as Debian's packaging tools do.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46") # an ELF file
    execute_process(
      COMMAND "${CPACK_KESTRELFIX_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${file}"
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${CPACK_KESTRELFIX_STRIP} failed on ${file}")
    endif()
  endif()
endforeach()
