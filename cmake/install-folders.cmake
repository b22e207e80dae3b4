# An uninstall that leaves the system as the install found it:
#
#   cmake --install build/release          # also notes the folders it makes
#   cmake -P build/release/uninstall.cmake # removes the files, those folders
#                                          # if empty, and both notes
#
# cmake --install writes install_manifest.txt into the build folder; as root
# that file is root's, and a later step that installs from the same folder as
# another user (cpack does) could not replace it. The uninstall removes it.

# The folders files are installed into; each that is missing, and each missing
# folder above it, is made by the install.
set(KESTRELFIX_INSTALL_FOLDERS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR})

string(CONFIGURE [[
set(kestrelfix_made "")
foreach(folder @KESTRELFIX_INSTALL_FOLDERS@)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  set(folder "$ENV{DESTDIR}${folder}")
  while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
    list(APPEND kestrelfix_made "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES kestrelfix_made)
string(REPLACE ";" "\n" kestrelfix_made "${kestrelfix_made}")
file(WRITE "@PROJECT_BINARY_DIR@/install_folders.txt" "${kestrelfix_made}")
]] record_folders @ONLY)
install(CODE "${record_folders}")

file(CONFIGURE OUTPUT uninstall.cmake @ONLY CONTENT [[
# Removes what "cmake --install @PROJECT_BINARY_DIR@" installed, then the
# folders that install made if they are empty, then the notes of both.
set(manifest "@PROJECT_BINARY_DIR@/install_manifest.txt")
set(folders "@PROJECT_BINARY_DIR@/install_folders.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing (no install was made from this build folder, or it was uninstalled).")
endif()

file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

if(EXISTS "${folders}")
  file(STRINGS "${folders}" made)
  # Deepest first, so that a folder is empty once the ones in it are gone.
  list(SORT made)
  list(REVERSE made)
  foreach(folder IN LISTS made)
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
      if(entries STREQUAL "")
        message(STATUS "Removing the folder ${folder}")
        file(REMOVE_RECURSE "${folder}")
      else()
        message(STATUS "Keeping the folder ${folder}: it is not empty")
      endif()
    endif()
  endforeach()
endif()
file(REMOVE "${manifest}" "${folders}")
]])
