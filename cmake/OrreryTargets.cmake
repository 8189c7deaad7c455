# Common settings for every target of ours: warnings, and the Qt headers precompiled once.

set(ORRERY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

set(ORRERY_PCH_HEADERS
  <QtCore/QByteArray> <QtCore/QString> <QtCore/QList> <QtCore/QHash>
  <QtCore/QObject> <QtCore/QVariant> <QtCore/QDateTime>
  <string> <vector> <optional> <memory>)

# One precompiled header for the whole tree: a header per target cost 150 MB of disk and a
# compile each. The fuzz build keeps one per target, since its sanitizer flags differ by target.
if(NOT ORRERY_BUILD_FUZZ)
  add_library(orrery_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/orrery_pch.cpp)
  target_compile_options(orrery_pch PRIVATE ${ORRERY_WARNINGS})
  target_link_libraries(orrery_pch PRIVATE Qt6::Core)
  target_precompile_headers(orrery_pch PRIVATE ${ORRERY_PCH_HEADERS})
endif()

# orrery_setup(target): warnings and the shared precompiled header (whose Qt headers every
# target then needs on its include path, with Qt's definitions).
function(orrery_setup target)
  target_compile_options(${target} PRIVATE ${ORRERY_WARNINGS})
  target_link_libraries(${target} PRIVATE Qt6::Core)
  if(ORRERY_BUILD_FUZZ)
    target_precompile_headers(${target} PRIVATE ${ORRERY_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM orrery_pch)
  endif()
endfunction()

# orrery_extension(name sources...): a plug-in loaded by orreryd from the extensions directory.
function(orrery_extension name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ORRERY_EXTENSION_DIR})
  target_link_libraries(${name} PRIVATE ox)
  orrery_setup(${name})
endfunction()

# orrery_test(name sources... [LIBS libs...]): a GoogleTest program registered with CTest.
function(orrery_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  orrery_setup(${name})
  set(props ENVIRONMENT "ORRERY_BUILD_DIR=${CMAKE_BINARY_DIR};ORRERY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# orrery_pkg_isystem_includes(target): moves the "-isystem <dir>" pairs of a pkg_check_modules
# target's compile options into its include directories. pkg_check_modules puts them among the
# include directories on the first configure but among the options on every later one (from the
# cache), so each reconfigure of a fresh tree changed every compile command that sees the target
# (libzmq's "-isystem /usr/include/mit-krb5") and rebuilt half the tree.
function(orrery_pkg_isystem_includes target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT includes)
    set(includes "")
  endif()
  set(kept "")
  set(next_is_dir FALSE)
  foreach(option IN LISTS options)
    if(next_is_dir)
      list(APPEND includes ${option})
      set(next_is_dir FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND includes ${CMAKE_MATCH_1})
    else()
      list(APPEND kept ${option})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${kept}")
endfunction()
