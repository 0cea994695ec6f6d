# SPDX-License-Identifier: MIT
# Runs at install time, when the prefix chosen for this install is known: the desktop
# entries name the installed program by its absolute path, so "Open with" finds it anywhere.
# Everything installed here is added to the install manifest, so uninstalling removes it.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(program "${CMAKE_INSTALL_PREFIX}/lib/quarvel/quarvel")
string(REPLACE "\\" "\\\\" program_escaped "${program}")
if(program_escaped MATCHES "[ \"'`$]")
  string(REPLACE "\"" "\\\"" program_escaped "${program_escaped}")
  set(QUARVEL_EXEC "\"${program_escaped}\"")
else()
  set(QUARVEL_EXEC "${program_escaped}")
endif()

# Made straight where they go: the build tree may be another user's, or read-only.
file(MAKE_DIRECTORY "${prefix}/share/applications")
foreach(entry io.github.quarvel.Quarvel io.github.quarvel.Quarvel.Join)
  set(installed "${prefix}/share/applications/${entry}.desktop")
  message(STATUS "Installing: ${installed}")
  configure_file("${QUARVEL_STAGING}/${entry}.desktop.in" "${installed}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
endforeach()
# file(INSTALL) adds DESTDIR itself.
file(INSTALL "${QUARVEL_STAGING}/quarvel-mime.xml"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/mime/packages" RENAME quarvel.xml)

file(MAKE_DIRECTORY "${prefix}/bin")
file(CREATE_LINK "../lib/quarvel/quarvel" "${prefix}/bin/quarvel" SYMBOLIC)
message(STATUS "Installing: ${prefix}/bin/quarvel -> ../lib/quarvel/quarvel")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/bin/quarvel")

# A package's own triggers refresh the caches; an install straight onto this machine does
# it here, so "Open with", the join-by-double-click and the icons work at once.
if("$ENV{DESTDIR}" STREQUAL "")
  include("${QUARVEL_PACKAGING}/refresh-caches.cmake")
endif()
