# What is installed beside the programs, and the packages made from an
# install: cpack --preset deb (Linux) and cpack --preset zip (Windows).
# Included from CMakeLists.txt before its install rules, so that the note of
# the folders an install makes is taken before anything is installed.

set(KESTRELFIX_MAINTAINER "Kestrelfix developers <maintainers@kestrelfix.org>"
  CACHE STRING "The maintainer named in the packages: a name and a mail address")

if(WIN32)
  # Beside bin\kestrelfix.exe and README.txt in the zip.
  install(FILES LICENSE DESTINATION .)
else()
  include(cmake/install-folders.cmake)

  # The manual pages, with the version in their title line, compressed as
  # Debian wants them (gzip -9n: no name or time stamp inside).
  find_program(KESTRELFIX_GZIP gzip REQUIRED)
  set(manual_pages "")
  foreach(page kestrelfix.1 kestrelfix-tree.1)
    configure_file(man/${page} man/${page} @ONLY)
    add_custom_command(OUTPUT man/${page}.gz
      COMMAND ${KESTRELFIX_GZIP} -9n --keep --force man/${page}
      DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
      COMMENT "Compressing the manual page ${page}")
    list(APPEND manual_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()

  # The changelog, in Debian's format; its newest entry must be this version's.
  file(STRINGS packaging/changelog newest LIMIT_COUNT 1)
  string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
  if(NOT newest MATCHES "^kestrelfix \\(${version_pattern}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry is not for version ${PROJECT_VERSION}: "
                        "\"${newest}\". Add an entry for this version at the top.")
  endif()
  configure_file(packaging/changelog changelog COPYONLY)
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${KESTRELFIX_GZIP} -9n --keep --force changelog
    DEPENDS ${PROJECT_BINARY_DIR}/changelog
    COMMENT "Compressing the changelog")

  # The copyright file in Debian's machine-readable format, made from LICENSE.
  file(READ LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${licence}")
  string(FIND "${licence}" "Permission is hereby granted" grant)
  if(NOT copyright_line OR grant EQUAL -1)
    message(FATAL_ERROR "LICENSE is not the MIT licence that cmake/packaging.cmake describes")
  endif()
  set(copyright "${CMAKE_MATCH_1}")
  string(SUBSTRING "${licence}" ${grant} -1 licence_text)
  string(STRIP "${licence_text}" licence_text)
  # Each line of the text indented by one space, an empty line written as " .".
  string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n" "\n " licence_text " ${licence_text}")
  file(CONFIGURE OUTPUT copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @KESTRELFIX_MAINTAINER@

Files: *
Copyright: @copyright@
License: Expat
@licence_text@
]])

  add_custom_target(kestrelfix_documents ALL DEPENDS ${manual_pages} ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME kestrelfix)
set(CPACK_PACKAGE_VENDOR "Kestrelfix developers")
set(CPACK_PACKAGE_CONTACT "${KESTRELFIX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore files enciphered by the Dusklock trojan")
set(CPACK_PACKAGE_DESCRIPTION [[
Kestrelfix restores a file that the Dusklock trojan has enciphered. Given
the path of a file that begins with Dusklock's marker, it renames the
encrypted file to the same name with .bak appended, never replacing an
existing entry, and writes the deciphered content under the original name.
A file without the marker is left as it is, and nothing is ever deleted.

kestrelfix-tree runs it on every regular file under one or more folders,
several at once, without following symbolic links.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # kestrelfix-1.0-win64.zip unpacks to one folder, kestrelfix, whatever the
  # version: a script that names kestrelfix\bin\kestrelfix.exe keeps working.
  set(CPACK_PACKAGE_FILE_NAME kestrelfix-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /kestrelfix)
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kestrelfix_1.0_amd64.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Fails the packaging at once when a program the .deb needs is missing.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-checks.cmake)
  # Strips what CPack's plain strip leaves behind.
  set(CPACK_KESTRELFIX_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip-package.cmake)
endif()
include(CPack)
