# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
# Without dpkg-shlibdeps CPack would quietly make a .deb that names none of
# the libraries the programs need, and without file it fails with a message
# that does not say what to install: stop first, and say it.
cmake_policy(PUSH)
cmake_policy(SET CMP0109 NEW) # a program is found only if it may be run
if(CPACK_GENERATOR STREQUAL "DEB")
  set(missing "")
  foreach(program dpkg-shlibdeps file)
    find_program(KESTRELFIX_${program} ${program})
    if(NOT KESTRELFIX_${program})
      list(APPEND missing ${program})
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" " and " missing "${missing}")
    message(FATAL_ERROR "The .deb needs ${missing}, which give it its dependencies: "
                        "install them with scripts/install-deps deb (the packages dpkg-dev and file).")
  endif()
endif()
cmake_policy(POP)
