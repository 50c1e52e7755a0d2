# One function declares every GoogleTest program, so that they all get the same warnings,
# definitions, cheap-to-build flags and discovery. No precompiled header: through one, GCC 12
# reports its -Warray-bounds false positives of inlined std::string code against our files.
# Instead the files of a program are compiled in unity batches of DZ_TEST_UNITY_BATCH: GoogleTest,
# nlohmann-json, cpp-httplib and the shell headers are then parsed once a batch, not once a file.
# Helpers in anonymous namespaces or `static` therefore need names unique within their program.
#
#   dz_add_test_program(NAME [PREFIX p] [NO_MAIN] [NO_DISCOVERY] [NO_UNITY]
#     SOURCES files... [LIBS targets...] [DEFINITIONS defs...] [DEPENDS targets...]
#     [LOCK locks...] [SPLIT_LOCK lock|none files...])
#
# PREFIX starts every discovered CTest name ("core." makes core.Suite.Test). LOCK is the resource
# lock(s) every test of the program takes under a parallel ctest. SPLIT_LOCK names files (among
# SOURCES) whose test suites take another lock ("none": no lock) than the rest, so that one program
# holds tests of different locks; their suites must not also appear in the other files. NO_MAIN:
# the program brings its own main(). NO_DISCOVERY: the caller adds its tests itself. NO_UNITY:
# every file compiled on its own.
#
# Each discovered test runs as a process of its own, as ctest runs them: tests that point the
# process at private D-Bus daemons in their suite set-up can share a program with the rest.
find_package(GTest REQUIRED)
include(GoogleTest)

# Test programs are built for running, not for shipping: line tables only (backtraces and gdb's
# `bt` still name files and lines) and lld, which links the application's objects many times over in
# a fraction of the time. The shipped programs keep the build type's flags and linker.
set(DZ_TEST_DEBUG_FLAGS -g1)
set(DZ_TEST_UNITY_BATCH 6 CACHE STRING
  "Test sources compiled together in one unity batch (0: every file on its own)")
find_program(DZ_LLD ld.lld)
if(DZ_LLD)
  set(DZ_TEST_LINK_FLAGS -fuse-ld=lld)
else()
  set(DZ_TEST_LINK_FLAGS)
endif()

function(_dz_test_suites out)
  set(suites)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# A discovery of `target`'s tests matching `filter`, then the locks (the discovery's own PROPERTIES
# would split a list of locks).
function(_dz_discover target prefix group filter)
  set(list_var ${target}_${group}_TESTS)
  set(args TEST_PREFIX "${prefix}" TEST_LIST ${list_var} DISCOVERY_TIMEOUT 300)
  if(filter)
    list(APPEND args TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target} ${args})
  if(ARGN)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_${group}_locks.cmake)
    file(WRITE ${script}
      "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES RESOURCE_LOCK \"${ARGN}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

function(dz_add_test_program name)
  cmake_parse_arguments(ARG "NO_MAIN;NO_DISCOVERY;NO_UNITY" "PREFIX" "SOURCES;LIBS;DEFINITIONS;DEPENDS;LOCK;SPLIT_LOCK"
    ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dz_add_test_program(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    DZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DZ_BINARY_DIR="${CMAKE_BINARY_DIR}" ${ARG_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${DZ_TEST_DEBUG_FLAGS})
  target_link_options(${name} PRIVATE ${DZ_TEST_LINK_FLAGS})
  dz_warnings(${name})
  list(LENGTH ARG_SOURCES source_count)
  if(DZ_TEST_UNITY_BATCH GREATER 0 AND source_count GREATER 1 AND NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DZ_TEST_UNITY_BATCH})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_NO_DISCOVERY)
    return()
  endif()

  if(NOT ARG_SPLIT_LOCK)
    _dz_discover(${name} "${ARG_PREFIX}" all "" ${ARG_LOCK})
    return()
  endif()
  list(POP_FRONT ARG_SPLIT_LOCK split_lock)
  set(split_files)
  foreach(f IN LISTS ARG_SPLIT_LOCK)
    get_filename_component(f ${f} ABSOLUTE)
    list(APPEND split_files ${f})
  endforeach()
  set(other_files)
  foreach(f IN LISTS ARG_SOURCES)
    get_filename_component(f ${f} ABSOLUTE)
    if(NOT f IN_LIST split_files)
      list(APPEND other_files ${f})
    endif()
  endforeach()
  _dz_test_suites(split_suites ${split_files})
  _dz_test_suites(other_suites ${other_files})
  foreach(s IN LISTS split_suites)
    if(s IN_LIST other_suites)
      message(FATAL_ERROR "${name}: test suite ${s} is in ${split_files} and in other files; give it another name")
    endif()
  endforeach()
  # A suite added to those files later must land in its group: configure again when they change.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${split_files})
  set(patterns)
  foreach(s IN LISTS split_suites)
    list(APPEND patterns "${s}.*" "*/${s}.*")
  endforeach()
  list(JOIN patterns ":" filter)
  if(split_lock STREQUAL "none")
    set(split_lock)
  endif()
  if(filter)
    _dz_discover(${name} "${ARG_PREFIX}" split "${filter}" ${split_lock})
    _dz_discover(${name} "${ARG_PREFIX}" rest "-${filter}" ${ARG_LOCK})
  else()
    _dz_discover(${name} "${ARG_PREFIX}" all "" ${ARG_LOCK})
  endif()
endfunction()
