# Brings the desktop's caches under ${prefix}/share up to date with what is installed there
# now, with each tool that this machine has.
find_program(QUARVEL_UPDATE_MIME update-mime-database)
find_program(QUARVEL_UPDATE_DESKTOP update-desktop-database)
if(QUARVEL_UPDATE_MIME AND EXISTS "${prefix}/share/mime/packages")
  execute_process(COMMAND "${QUARVEL_UPDATE_MIME}" "${prefix}/share/mime" OUTPUT_QUIET ERROR_QUIET)
endif()
if(QUARVEL_UPDATE_DESKTOP AND EXISTS "${prefix}/share/applications")
  execute_process(COMMAND "${QUARVEL_UPDATE_DESKTOP}" "${prefix}/share/applications"
                  OUTPUT_QUIET ERROR_QUIET)
endif()
