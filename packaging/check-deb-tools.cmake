# SPDX-License-Identifier: MIT
# Run by CPack before it builds the Debian package: without these tools CPack would build a
# package with no dependencies at all, and say nothing.
foreach(tool file dpkg-shlibdeps)
  find_program(quarvel_found_${tool} ${tool} NO_CACHE NO_CMAKE_SYSTEM_PATH)
  if(NOT quarvel_found_${tool})
    message(FATAL_ERROR "The Debian package needs the program `${tool}` to work out its "
                        "dependencies: apt-get install file dpkg-dev")
  endif()
endforeach()
