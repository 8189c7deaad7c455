# Common settings for every target of ours: warnings, and the Qt headers precompiled once.

set(ORRERY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

set(ORRERY_PCH_HEADERS
  <QtCore/QByteArray> <QtCore/QString> <QtCore/QList> <QtCore/QHash>
  <QtCore/QObject> <QtCore/QVariant> <QtCore/QDateTime>
  <string> <vector> <optional> <memory>)

set(ORRERY_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# One precompiled header for the whole tree: a header per target cost 150 MB of disk and a
# compile each. The fuzz build keeps one per target, since its sanitizer flags differ by target.
if(NOT ORRERY_BUILD_FUZZ)
  add_library(orrery_pch STATIC ${ORRERY_CMAKE_DIR}/orrery_pch.cpp)
  target_compile_options(orrery_pch PRIVATE ${ORRERY_WARNINGS})
  target_link_libraries(orrery_pch PRIVATE Qt6::Core)
  target_precompile_headers(orrery_pch PRIVATE ${ORRERY_PCH_HEADERS})
  set_target_properties(orrery_pch PROPERTIES AUTOMOC OFF)
endif()

# orrery_setup(target [PCH target]): warnings, the shared precompiled header (whose Qt headers
# every target then needs on its include path, with Qt's definitions; PCH names another one), and
# moc only for a target whose sources declare Qt meta objects.
function(orrery_setup target)
  cmake_parse_arguments(S "" "PCH" "" ${ARGN})
  if(NOT S_PCH)
    set(S_PCH orrery_pch)
  endif()
  target_compile_options(${target} PRIVATE ${ORRERY_WARNINGS})
  target_link_libraries(${target} PRIVATE Qt6::Core)
  if(ORRERY_BUILD_FUZZ)
    target_precompile_headers(${target} PRIVATE ${ORRERY_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${S_PCH})
  endif()
  orrery_automoc_if_needed(${target})
  # moc reads a target's headers again only when a file that its step depends on changes; a
  # header that a GLOB adds changes none, and the target then linked without its meta object.
  # When the list of sources differs from the last configure's, the step's time stamp goes.
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    get_target_property(sources ${target} SOURCES)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.sources)
    set(known "")
    if(EXISTS ${list_file})
      file(READ ${list_file} known)
    endif()
    if(NOT known STREQUAL "${sources}")
      get_target_property(autogen_dir ${target} AUTOGEN_BUILD_DIR)
      if(NOT autogen_dir)
        set(autogen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen)
      endif()
      file(REMOVE ${autogen_dir}/timestamp)
      file(WRITE ${list_file} "${sources}")
    endif()
  endif()
endfunction()

# Turns AUTOMOC off for a target whose sources, and the headers beside them that moc would read,
# hold no Q_OBJECT, Q_GADGET, Q_NAMESPACE or Q_PLUGIN_METADATA: its moc step and the compile of an
# empty mocs_compilation.cpp cost a second or two each, for a hundred targets. A source that does
# not exist yet (generated) keeps moc on.
function(orrery_automoc_if_needed target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      return()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    if(NOT EXISTS ${path})
      return()
    endif()
    get_filename_component(stem ${path} NAME_WLE)
    get_filename_component(folder ${path} DIRECTORY)
    foreach(file ${path} ${folder}/${stem}.h ${folder}/${stem}_p.h ${folder}/${stem}.hpp)
      if(EXISTS ${file})
        file(STRINGS ${file} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA" LIMIT_COUNT 1)
        if(meta)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

# orrery_extension(name sources...): a plug-in loaded by orreryd from the extensions directory.
function(orrery_extension name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ORRERY_EXTENSION_DIR})
  target_link_libraries(${name} PRIVATE ox)
  orrery_setup(${name})
  set_property(GLOBAL APPEND PROPERTY ORRERY_EXTENSIONS ${name})
endfunction()

# orrery_test(name sources... [LIBS libs...] [LABELS labels...] [GROUP program]): GoogleTest
# sources registered with CTest. The calls of one folder build one test program per label set
# (`<folder>_tests`, `<folder>_e2e_tests`, ...), linked once when CMake leaves the folder: a link
# per call cost more than compiling the tests. `name` is an object library, so a CMakeLists may
# still give it definitions, libraries and dependencies of its own, which stay with its sources.
# GROUP names the program instead (a test whose process needs a setting that the others of its
# folder must not see). A source that an earlier call of the same program lists already (a shared
# harness, a header with Q_OBJECT) is compiled once, with that call.
function(orrery_test name)
  cmake_parse_arguments(T "" "GROUP" "LIBS;LABELS" ${ARGN})
  set(group ${T_GROUP})
  if(NOT group)
    orrery_test_group_name(group "${T_LABELS}")
  endif()
  get_property(known GLOBAL PROPERTY ORRERY_TEST_PROGRAMS)
  if(NOT group IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY ORRERY_TEST_PROGRAMS ${group})
    set_property(GLOBAL PROPERTY ORRERY_TEST_PROGRAM_DIR_${group} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL PROPERTY ORRERY_TEST_PROGRAM_LABELS_${group} "${T_LABELS}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL orrery_test_program [[${group}]])")
  else()
    get_property(dir GLOBAL PROPERTY ORRERY_TEST_PROGRAM_DIR_${group})
    if(NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      message(FATAL_ERROR "orrery_test(${name}): the test program ${group} belongs to ${dir}")
    endif()
  endif()

  get_property(claimed GLOBAL PROPERTY ORRERY_TEST_SOURCES_${group})
  set(sources "")
  foreach(source IN LISTS T_UNPARSED_ARGUMENTS)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path IN_LIST claimed)
      list(APPEND sources ${path})
      list(APPEND claimed ${path})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ORRERY_TEST_SOURCES_${group} "${claimed}")

  orrery_test_pch()
  add_library(${name} OBJECT ${sources})
  # A moc folder of its own: the folder of the program that the name once was may still hold the
  # moc of a header that now belongs to another test of the program, and moc does not run again
  # when only the list of sources changed.
  set_target_properties(${name} PROPERTIES AUTOGEN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/${name}.objects_autogen)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${T_LIBS})
  target_compile_options(${name} PRIVATE ${ORRERY_TEST_FLAGS})
  orrery_setup(${name} PCH orrery_test_pch)
  # The files of one call compile as one unit: at -O0 reading the headers is half of a file's
  # compile. At most six per unit, so that a program's objects still build in parallel. Included
  # into the unit, a file reads as a header to GCC, which then warns of every fixture in an
  # anonymous namespace.
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources files)
  if(files GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORRERY_TEST_PROGRAM_PARTS_${group} ${name})
endfunction()

# Test code is compiled without optimisation: the code under test keeps the build's own flags, and
# the tests, more than half of the compile time, compile in half the time.
set(ORRERY_TEST_FLAGS -O0)

# The precompiled header of the tests: the shared one's headers with GoogleTest's and GoogleMock's,
# which every test includes, built with the tests' flags.
function(orrery_test_pch)
  if(TARGET orrery_test_pch OR ORRERY_BUILD_FUZZ)
    return()
  endif()
  add_library(orrery_test_pch STATIC ${ORRERY_CMAKE_DIR}/orrery_pch.cpp)
  target_compile_options(orrery_test_pch PRIVATE ${ORRERY_WARNINGS} ${ORRERY_TEST_FLAGS})
  target_link_libraries(orrery_test_pch PRIVATE Qt6::Core GTest::gtest GTest::gmock)
  target_precompile_headers(orrery_test_pch PRIVATE ${ORRERY_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(orrery_test_pch PROPERTIES AUTOMOC OFF)
endfunction()

# The default program of a test in this folder with these labels: the folder's name, then the
# labels, then "tests"; the parent folder's name goes first for a subfolder of a library's tests,
# or when another folder has that name.
function(orrery_test_group_name out labels)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(parent ${parent} NAME)
  string(REPLACE ";" "_" suffix "${labels}")
  if(suffix)
    set(suffix "_${suffix}")
  endif()
  # Folders that only sort others (ext, libs, ...) add nothing to the name; others do (ox/data).
  if(parent MATCHES "^(tests|orrery|ext|libs|platform|tools)$")
    set(candidates ${folder}${suffix}_tests ${parent}_${folder}${suffix}_tests)
  else()
    set(candidates ${parent}_${folder}${suffix}_tests)
  endif()
  foreach(candidate ${candidates})
    get_property(dir GLOBAL PROPERTY ORRERY_TEST_PROGRAM_DIR_${candidate})
    if(NOT dir OR dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no free test program name for ${CMAKE_CURRENT_SOURCE_DIR}; give GROUP")
endfunction()

# Called when CMake leaves the folder: the program of a group, from its tests' objects.
function(orrery_test_program group)
  get_property(parts GLOBAL PROPERTY ORRERY_TEST_PROGRAM_PARTS_${group})
  get_property(labels GLOBAL PROPERTY ORRERY_TEST_PROGRAM_LABELS_${group})
  add_executable(${group})
  # Its objects come moc'ed from the tests' object libraries.
  set_target_properties(${group} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${group} PRIVATE ${parts} GTest::gtest_main GTest::gmock)
  # One variable only: GoogleTest's discovery splits a list value, and the rest ate the labels.
  set(props ENVIRONMENT "ORRERY_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${group} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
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
