# SPDX-License-Identifier: Apache-2.0
# Compiler settings every target of the project takes, and the helpers that declare the folder
# libraries and their test executables.

# Warnings and sanitizers, as usage requirements of one interface target rather than directory-wide
# flags, so that each compiler gets its own spelling (MSVC takes /W4 and /WX).
add_library(quildo_build_flags INTERFACE)
set(_gcc_like "$<CXX_COMPILER_ID:GNU,Clang,AppleClang>")
set(_msvc "$<CXX_COMPILER_ID:MSVC>")
set(_werror "$<BOOL:${QUILDO_WARNINGS_AS_ERRORS}>")
set(_sanitize "$<BOOL:${QUILDO_SANITIZE}>")
target_compile_options(quildo_build_flags INTERFACE
  "$<${_gcc_like}:-Wall;-Wextra>"
  "$<$<AND:${_gcc_like},${_werror}>:-Werror>"
  "$<${_msvc}:/W4;/permissive-;/utf-8>"
  "$<$<AND:${_msvc},${_werror}>:/WX>"
  "$<$<AND:${_gcc_like},${_sanitize}>:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>"
  "$<$<AND:${_msvc},${_sanitize}>:/fsanitize=address>")
target_link_options(quildo_build_flags INTERFACE
  "$<$<AND:${_gcc_like},${_sanitize}>:-fsanitize=address,undefined>")
target_compile_features(quildo_build_flags INTERFACE cxx_std_20)
target_link_libraries(quildo_build_flags INTERFACE Threads::Threads)

# quildo_library(FOLDER SOURCES <files...>)
# The static library quildo_FOLDER of src/FOLDER; the caller adds its links.
function(quildo_library FOLDER)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(quildo_${FOLDER} STATIC ${ARG_SOURCES})
  target_link_libraries(quildo_${FOLDER} PRIVATE quildo_build_flags)
endfunction()

# quildo_tests(FOLDER SOURCES <files...> DEPS <targets...>)
# The test executable FOLDER_tests of the folder's *_test.cpp files, linked with the folder's
# library, the test support and DEPS; its tests are registered with CTest one by one.
function(quildo_tests FOLDER)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${FOLDER}_tests ${ARG_SOURCES})
  # All in build/<kind>/src, where tests look for the material installed beside the program
  # ("../share/quildo").
  set_target_properties(${FOLDER}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${FOLDER}_tests PRIVATE quildo_${FOLDER} quildo_testsupport ${ARG_DEPS} quildo_build_flags
                        GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${FOLDER}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
