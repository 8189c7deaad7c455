# Common settings for every target of ours: warnings, and the Qt headers precompiled once.

set(ORRERY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

add_library(orrery_pch INTERFACE)
target_precompile_headers(orrery_pch INTERFACE
  <QtCore/QByteArray> <QtCore/QString> <QtCore/QList> <QtCore/QHash>
  <QtCore/QObject> <QtCore/QVariant> <QtCore/QDateTime>
  <string> <vector> <optional> <memory>)
target_link_libraries(orrery_pch INTERFACE Qt6::Core)

# orrery_setup(target): warnings and the shared precompiled header.
function(orrery_setup target)
  target_compile_options(${target} PRIVATE ${ORRERY_WARNINGS})
  target_link_libraries(${target} PRIVATE orrery_pch)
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
