# `cmake --install`: the programs, the shared libraries, the plug-ins and the etc folder with the
# installation's configuration and the default data files, in the folders that the defaults name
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
install(FILES etc/default_ini_directives.json etc/default_monitor_rules.json
  etc/default_traced_functions.json etc/ldap_groups DESTINATION ${ORRERY_INSTALL_ETCDIR})

# The installation's etc/orreryd.ini: its own daemon and database sections
# (etc/orreryd-installed.ini.in) followed by the plug-in sections of the quick start's sample, so
# that both load the same plug-ins with the same directives. Its log file lies in the var folder
# of the prefix that `cmake --install` installs to. The build tree gets the same file as its own
# default configuration, with its log file and its plug-ins in the build tree.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/etc/orreryd.ini ${PROJECT_SOURCE_DIR}/etc/orreryd-installed.ini.in)
file(READ ${PROJECT_SOURCE_DIR}/etc/orreryd.ini orrery_quick_start)
string(FIND "${orrery_quick_start}" "\n; --- Plug-ins" orrery_at)
if(orrery_at LESS 0)
  message(FATAL_ERROR "etc/orreryd.ini has no line starting '; --- Plug-ins'")
endif()
math(EXPR orrery_at "${orrery_at} + 1")
string(SUBSTRING "${orrery_quick_start}" ${orrery_at} -1 orrery_plugin_sections)
file(READ ${PROJECT_SOURCE_DIR}/etc/orreryd-installed.ini.in orrery_sample_head)

function(orrery_write_sample path log_file extensions_dir)
  set(ORRERY_SAMPLE_LOG_FILE "${log_file}")
  set(ORRERY_SAMPLE_EXTENSIONS_DIR "${extensions_dir}")
  string(CONFIGURE "${orrery_sample_head}" head @ONLY)
  set(text "${head}${orrery_plugin_sections}")
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# The build tree as a prefix: bin/orreryd without -c reads <build>/etc/orreryd.ini.
orrery_write_sample(${CMAKE_BINARY_DIR}/etc/orreryd.ini ${CMAKE_BINARY_DIR}/var/log/orreryd.log
  "; The build tree's plug-ins.\norreryd.extensions_dir=${ORRERY_EXTENSION_DIR}\n")
# The installation's: the log file is filled in at install time, when the prefix is known.
orrery_write_sample(${CMAKE_BINARY_DIR}/install-sample/orreryd.ini.in "@ORRERY_SAMPLE_LOG_FILE@" "")
install(CODE "set(ORRERY_SAMPLE_TEMPLATE \"${CMAKE_BINARY_DIR}/install-sample/orreryd.ini.in\")
set(ORRERY_SAMPLE_ETCDIR \"${ORRERY_INSTALL_ETCDIR}\")
set(ORRERY_SAMPLE_VARDIR \"${ORRERY_INSTALL_VARDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/OrreryInstallSample.cmake)

# The state folder and the local socket's folder; the daemon makes the others below it, and
# these too when they are missing.
install(DIRECTORY DESTINATION ${ORRERY_INSTALL_VARDIR}/run)
