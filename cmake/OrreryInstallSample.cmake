# Runs inside `cmake --install`: writes the installation's etc/orreryd.ini from the template that
# the configure step made (OrreryInstall.cmake), with the log file in the var folder of the prefix
# installed to (`--prefix` included), and installs it like the other files of etc/.

foreach(dir ETCDIR VARDIR)
  if(IS_ABSOLUTE "${ORRERY_SAMPLE_${dir}}")
    set(orrery_${dir} "${ORRERY_SAMPLE_${dir}}")
  else()
    set(orrery_${dir} "${CMAKE_INSTALL_PREFIX}/${ORRERY_SAMPLE_${dir}}")
  endif()
endforeach()

file(READ "${ORRERY_SAMPLE_TEMPLATE}" orrery_sample)
string(REPLACE "@ORRERY_SAMPLE_LOG_FILE@" "${orrery_VARDIR}/log/orreryd.log" orrery_sample "${orrery_sample}")
get_filename_component(orrery_staging "${ORRERY_SAMPLE_TEMPLATE}" DIRECTORY)
file(WRITE "${orrery_staging}/orreryd.ini" "${orrery_sample}")
file(INSTALL DESTINATION "${orrery_ETCDIR}" TYPE FILE FILES "${orrery_staging}/orreryd.ini")
