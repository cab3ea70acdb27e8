# Build rules shared by every target of the tree.

option(KORVANE_WERROR "Treat warnings as errors" OFF)
option(KORVANE_FUZZ "Build libFuzzer targets (needs clang)" OFF)
set(KORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KORVANE_SANITIZE})
endif()

# Fuzzers steer by the coverage of the code they drive, so every target built
# with fuzzing on (libraries above all) reports its coverage; only the fuzzer
# executables themselves link the fuzzing engine.
if(KORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)
if(KORVANE_I386)
  # Debian ships GoogleTest's sources but no 32-bit library: build it here.
  # No benchmarks in 32 bits, and no JVM (the managed runtime is 64-bit).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(KORVANE_JVM OFF)
else()
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  set(KORVANE_JVM ON)
endif()

set(KORVANE_WARNINGS -Wall -Wextra)
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()

# Everything that ships (deliverables and the platform stand-ins they stand
# on) is built without exceptions and RTTI, with warnings on.
function(korvane_code_flags target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# A platform stand-in library: a shared object named exactly as the target.
function(korvane_platform_library target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "")
  korvane_code_flags(${target})
endfunction()

# A deliverable shared library: named exactly as the target, symbols hidden
# unless exported explicitly.
function(korvane_deliverable_library target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX ""
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  korvane_code_flags(${target})
endfunction()

function(korvane_deliverable_program target)
  add_executable(${target} ${ARGN})
  korvane_code_flags(${target})
endfunction()

# korvane_test(NAME name SOURCES ... LIBS ... LABELS ...)
# A GoogleTest binary whose cases are registered one by one with ctest,
# each carrying the given labels.
function(korvane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set by a second include that runs after discovery (the
  # discovery script cannot carry a list-valued property).
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_file}
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# korvane_fuzzer(NAME name SOURCES ... LIBS ... LABELS ... [SECONDS n])
# A libFuzzer target, built only with KORVANE_FUZZ; ctest runs it briefly,
# starting from its seed corpus: the folder `corpus/<name>/` beside its first
# source. New inputs go to the build tree, never into the seeds.
# scripts/fuzz.sh runs every target for longer.
function(korvane_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KORVANE_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer ${KORVANE_WARNINGS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  list(GET F_SOURCES 0 first_source)
  get_filename_component(source_dir ${first_source} DIRECTORY)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}/corpus/${F_NAME})
  # A fuzzer that starts from nothing spends its short run finding the
  # format's first bytes; every target keeps inputs that reach its main paths.
  file(GLOB seed_files ${seeds}/*)
  if(NOT seed_files)
    message(FATAL_ERROR "${F_NAME}: no seed corpus in ${seeds} (add inputs that reach the parser's main paths)")
  endif()
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  set_target_properties(${F_NAME} PROPERTIES KORVANE_FUZZ_SEEDS ${seeds})
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${F_NAME}> -DSECONDS=${F_SECONDS}
            -DSEEDS=${seeds} -DFOUND=${found} -P ${KORVANE_CMAKE_DIR}/run_fuzzer.cmake)
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz;${F_LABELS}" TIMEOUT 300)
endfunction()

# korvane_benchmark(NAME name SOURCES ... LIBS ...): Google Benchmark target,
# built with the tree, run on demand (never part of ctest). Sanitizer builds
# skip benchmarks: their numbers would mean nothing.
function(korvane_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR KORVANE_SANITIZE)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_options(${B_NAME} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} korvane_bench Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KORVANE_BENCHMARKS ${B_NAME})
endfunction()

# Writes benchmarks.txt into the build tree: the path of every benchmark
# program, one a line, for scripts/bench.sh. Called once, at the end of the
# top-level list file.
function(korvane_list_benchmarks)
  get_property(names GLOBAL PROPERTY KORVANE_BENCHMARKS)
  set(content "")
  foreach(name IN LISTS names)
    string(APPEND content "$<TARGET_FILE:${name}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${content}")
endfunction()

set(KORVANE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(GoogleTest)
