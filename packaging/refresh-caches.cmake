# SPDX-License-Identifier: MIT
# Brings the desktop's caches under ${prefix}/share up to date with what is installed there
# now, with each tool that this machine has.
find_program(QUARVEL_UPDATE_MIME update-mime-database)
find_program(QUARVEL_UPDATE_DESKTOP update-desktop-database)
find_program(QUARVEL_UPDATE_ICONS gtk-update-icon-cache)
if(QUARVEL_UPDATE_MIME AND EXISTS "${prefix}/share/mime/packages")
  execute_process(COMMAND "${QUARVEL_UPDATE_MIME}" "${prefix}/share/mime" OUTPUT_QUIET ERROR_QUIET)
endif()
if(QUARVEL_UPDATE_DESKTOP AND EXISTS "${prefix}/share/applications")
  execute_process(COMMAND "${QUARVEL_UPDATE_DESKTOP}" "${prefix}/share/applications"
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(QUARVEL_UPDATE_ICONS AND EXISTS "${prefix}/share/icons/hicolor")
  execute_process(COMMAND "${QUARVEL_UPDATE_ICONS}" --force --quiet --ignore-theme-index
                          "${prefix}/share/icons/hicolor" OUTPUT_QUIET ERROR_QUIET)
endif()
