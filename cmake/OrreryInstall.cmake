# `cmake --install`: the programs, the shared libraries, the plug-ins and the etc folder with the
# sample configuration and the default data files, in the folders that the defaults name
# (top-level CMakeLists.txt). Test plug-ins and test programs stay in the build tree.

set(ORRERY_INSTALL_PROGRAMS orreryd orreryctl ctdump)
set(ORRERY_INSTALL_LIBRARIES)
foreach(lib vcommon vjson vmsg vrpc ox vdb rpcwire vcrypto jqnames monnames ox_conf_proto)
  if(TARGET ${lib})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND ORRERY_INSTALL_LIBRARIES ${lib})
    endif()
  endif()
endforeach()
get_property(ORRERY_INSTALL_EXTENSIONS GLOBAL PROPERTY ORRERY_EXTENSIONS)

foreach(program ${ORRERY_INSTALL_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${ORRERY_INSTALL_BINDIR})
  endif()
endforeach()
install(TARGETS ${ORRERY_INSTALL_LIBRARIES} LIBRARY DESTINATION ${ORRERY_INSTALL_LIBDIR})
install(TARGETS ${ORRERY_INSTALL_EXTENSIONS} LIBRARY DESTINATION ${ORRERY_INSTALL_EXTENSIONSDIR})
install(FILES etc/orreryd.ini etc/default_ini_directives.json etc/default_monitor_rules.json
  etc/default_traced_functions.json etc/ldap_groups DESTINATION ${ORRERY_INSTALL_ETCDIR})
# The state folder and the local socket's folder; the daemon makes the others below it.
install(DIRECTORY DESTINATION ${ORRERY_INSTALL_VARDIR}/run)
