# Applied per target through corvane_warnings(<target>) so third-party code is left alone.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wold-style-cast -Wnon-virtual-dtor)
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Adds every immediate subfolder of the current source folder that has a CMakeLists.txt, so each
# module owns its own build file and nothing central lists them.
function(corvane_add_subdirs)
  file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _entries)
  foreach(_e ${_entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_e} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_e}/CMakeLists.txt)
      add_subdirectory(${_e})
    endif()
  endforeach()
endfunction()

# A GoogleTest executable registered with CTest.
function(corvane_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # tests/support/ and the shared case tables
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  corvane_warnings(${name})
  if(CMAKE_CROSSCOMPILING)
    # Listed when ctest runs, so building needs no wine.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_UNIT_TESTS ${name})
endfunction()

# A libFuzzer target (the `fuzz` preset, clang). tests/suites/40-fuzz.sh runs every one for a bounded time;
# a folder named like the target under tests/fuzz/corpus/ seeds it.
function(corvane_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=address,undefined,fuzzer)
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZERS ${name})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
