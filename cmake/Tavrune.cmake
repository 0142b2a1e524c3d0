# Small helpers so each module and test folder declares only what it links, and the flags every
# target shares.

# GCC 12 pairs a coroutine frame's sized delete with the wrong new where Asio recycles the frame's
# allocation, and warns of a mismatch that is not there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# ccache (scripts/test keys it on paths relative to the source root) hands one clone's objects to
# another; debug info names the source root "." so its paths hold in whichever clone built it.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

# tavrune_beast_sources(<files...>): files of the current folder that instantiate Beast's WebSocket or
# HTTP operations over plain and TLS streams. Under AddressSanitizer and UBSan their optimisation
# costs many times what it costs in the plain build (a unit took eight CPU minutes at -O2, four and a
# half at -O1), so there they are not optimised: every check stays, and they compile in half the time
# of -O1. What they do is small messages and frames; the plain build keeps -O2.
function(tavrune_beast_sources)
  if(TAVRUNE_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O0)
  endif()
endfunction()

# tavrune_module(<name> LIBS <libs...> [DIR <dir>] [NO_RECURSE] [EXCLUDE <regex>])
# A static library from every .cpp under DIR (default: the current folder, recursively), less the
# files whose path matches EXCLUDE (a folder that is a library of its own).
function(tavrune_module name)
  cmake_parse_arguments(M "NO_RECURSE" "DIR;EXCLUDE" "LIBS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_NO_RECURSE)
    file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  endif()
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  if(NOT srcs)
    message(FATAL_ERROR "module ${name} has no sources in ${M_DIR}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_LIBS})
  if(name MATCHES "^core_")
    set_property(GLOBAL APPEND PROPERTY TAVRUNE_CORE_MODULES ${name})
  endif()
endfunction()

# Sanitizer builds run the same tests several times slower: scripts/sanitize stretches every
# test's limit by this factor (the harnesses' own waits follow TAVRUNE_TEST_TIME_SCALE).
set(TAVRUNE_TEST_TIMEOUT_SCALE 1 CACHE STRING "Whole number every test's time limit is multiplied by")

# tavrune_test(<name> LIBS <libs...> [ENV <k=v...>] [LABELS <labels...>] [TIMEOUT <s>]
#              [PROCESSORS <n>] [HEAVY <gtest filter> <n>...] [RESOURCE_LOCK <lock>])
# One GoogleTest executable from every .cpp in the current folder.
# PROCESSORS is how many cores each of its tests keeps busy (default 1); HEAVY gives the tests that
# match a filter another count (a test that starts whole programs, each with its X server). The counts
# are what the tests use on a two-core machine: one that mostly waits (on a time limit, a silent
# peer, a copy's pause) counts 1 however many processes it starts, or a small machine runs such
# waits one at a time with a core idle. CTest never runs tests together whose counts add up past its
# -j, and runs a test alone whose count is above it, so a machine with few cores runs the big ones
# one at a time.
function(tavrune_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;RESOURCE_LOCK" "LIBS;ENV;LABELS;HEAVY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_property(helpers DIRECTORY PROPERTY TAVRUNE_TEST_LIBRARY_SOURCES)
  if(helpers)
    list(REMOVE_ITEM srcs ${helpers})
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tavrune_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_ENV)
    # Through a launcher, not the ENVIRONMENT property: gtest_discover_tests splits a list value
    # into separate arguments, and every pair after the first became a property name.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${T_ENV})
  endif()
  tavrune_discover_tests(${name} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} PROCESSORS ${T_PROCESSORS}
                         RESOURCE_LOCK ${T_RESOURCE_LOCK} HEAVY ${T_HEAVY})
endfunction()

# tavrune_discover_tests(<target> TIMEOUT <s> [LABELS ...] [PROCESSORS <n>] [HEAVY <filter> <n>...]
#                        [RESOURCE_LOCK <lock>])
# The tests of a GoogleTest executable with their time limit (stretched by TAVRUNE_TEST_TIMEOUT_SCALE)
# and the cores they take (see tavrune_test).
function(tavrune_discover_tests name)
  cmake_parse_arguments(D "" "TIMEOUT;PROCESSORS;RESOURCE_LOCK" "LABELS;HEAVY" ${ARGN})
  math(EXPR limit "${D_TIMEOUT} * ${TAVRUNE_TEST_TIMEOUT_SCALE}")
  set(props TIMEOUT ${limit})
  if(D_LABELS)
    list(APPEND props LABELS "${D_LABELS}")
  endif()
  if(D_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${D_RESOURCE_LOCK})
  endif()
  if(NOT D_PROCESSORS)
    set(D_PROCESSORS 1)
  endif()
  list(LENGTH D_HEAVY n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "${name}: HEAVY takes pairs of a test filter and a count")
  endif()
  set(heavy_filters "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET D_HEAVY ${i} filter)
      list(GET D_HEAVY ${j} count)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}" PROPERTIES ${props} PROCESSORS ${count})
      list(APPEND heavy_filters "${filter}")
    endforeach()
  endif()
  if(heavy_filters)
    list(JOIN heavy_filters ":" others)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${others}" PROPERTIES ${props} PROCESSORS ${D_PROCESSORS})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} PROCESSORS ${D_PROCESSORS})
  endif()
endfunction()

# tavrune_test_library(<name> SOURCES <files...> LIBS <libs...>)
# Test helpers several test binaries share, compiled once as a static library. Declare it before the
# folder's tavrune_test: its sources then leave that test's glob.
function(tavrune_test_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} tavrune_test_support GTest::gtest)
  foreach(src ${L_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY TAVRUNE_TEST_LIBRARY_SOURCES ${abs})
  endforeach()
endfunction()

# tavrune_fuzz(<name> SOURCES <files...> LIBS <libs...> [SECONDS <n>])
# A fuzz target (LLVMFuzzerTestOneInput) linked with our own mutation driver and run briefly by CTest.
function(tavrune_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 3)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} tavrune_fuzz_driver)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_test(NAME ${name} COMMAND ${name} --seconds ${F_SECONDS} --corpus ${corpus})
  math(EXPR limit "120 * ${TAVRUNE_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# tavrune_bench(<name> LIBS <libs...>): a Google Benchmark program from the current folder's .cpp files.
function(tavrune_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every direct subfolder of <dir> that has a CMakeLists.txt, in name order.
function(tavrune_add_subdirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
