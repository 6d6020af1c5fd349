# Shared settings for every Lorvane target.
#
# Numerics are promised bit for bit in several libraries, so floating-point
# contraction is off and fast-math is never used.
option(LORVANE_SANITIZE_THREAD "Build with ThreadSanitizer (not together with LORVANE_SANITIZE)" OFF)
if(LORVANE_SANITIZE AND LORVANE_SANITIZE_THREAD)
  message(FATAL_ERROR "LORVANE_SANITIZE and LORVANE_SANITIZE_THREAD exclude each other")
endif()

function(lorvane_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off -fno-fast-math)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC collects its garbage from a heap of a few megabytes on; a
    # sanitizer unity batch grows to gigabytes, and a tenth of its compile
    # time went to collections. Collecting only past 1 GB costs memory (a
    # third more at the peak), never changes the output.
    target_compile_options(${target} PRIVATE
      "SHELL:--param ggc-min-expand=100" "SHELL:--param ggc-min-heapsize=1048576")
  endif()
  if(LORVANE_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  if(LORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(LORVANE_SANITIZE OR LORVANE_SANITIZE_THREAD)
    # The sanitizers' per-check records hold millions of pointers; packed
    # relative relocations keep each test program from carrying a second,
    # larger table of them (tens of megabytes a program).
    target_link_options(${target} PUBLIC LINKER:-z,pack-relative-relocs)
    # Every test program carries its own copy of the line tables and
    # function names of all it links: compressed (zlib, which the
    # sanitizers' symbolizer and gdb read) they take a fifth of the room.
    target_link_options(${target} PUBLIC LINKER:--compress-debug-sections=zlib)
  endif()
endfunction()

# Unity builds: a target's sources are compiled in batches, one translation
# unit per batch, which halves the cost of a cold build (most of it is parsing
# the same headers and instantiating the same templates again and again).
# File-local names therefore have to be unique within a target. Turn it off
# for quicker rebuilds of a single edited file.
option(LORVANE_UNITY_BUILD "Compile each target's sources in batches" ON)
# Sixteen sources a batch took 9 % less compile time than eight over a cold
# sanitizer build (the headers parsed once for twice the sources), at 2.7 GB
# instead of 2.3 GB for the largest batch (measured unoptimised).
set(LORVANE_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
function(lorvane_unity target)
  if(LORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${LORVANE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# lorvane_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Declares a static library <name> with include/ public and src/ private,
# and the alias <name>::<name>.
function(lorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(${name}::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  lorvane_target_options(${name})
  lorvane_unity(${name})
endfunction()

# The environment of a test that runs a program in a real window: the leak
# check on, with the suppressions of third-party libraries' leaks. The
# sanitizer's record of dynamic thread-local storage is off: this runtime
# guesses a block's bounds from the 16 bytes before it, a header older C
# libraries wrote, and where a block starts 16 bytes into a page it reads the
# allocator's own chunk header instead (a range from 0x1d97 to 0x1800002e99),
# whose scan crashed the leak check's tracer at the exit. Otherwise the guess
# gives an empty range, so with it off the check scans the same ranges (a
# root less could only add a report, never hide a leak).
set(LORVANE_WINDOW_TEST_ENVIRONMENT
  "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:intercept_tls_get_addr=0"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/test-support/window_leaks.supp:print_suppressions=0")

# lorvane_tests(<name> SOURCES ... [DEPS ...])
# One GoogleTest executable per library, registered with CTest as one test:
# starting a process per case (each loading FFmpeg, the ONNX Runtime and the
# sanitizer runtimes) cost more than the cases themselves. With
# LORVANE_TEST_EACH_CASE every case becomes a CTest test of its own.
# Test sources may include the library's private headers from src/.
option(LORVANE_TEST_EACH_CASE "Register every GoogleTest case as its own CTest test" OFF)
function(lorvane_tests name)
  if(NOT LORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE LORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  lorvane_target_options(${name})
  lorvane_unity(${name})
  set(test_environment "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1")
  if(LORVANE_TEST_EACH_CASE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${test_environment}")
  else()
    # With the third-party leak suppressions that the window tests use: a
    # test that asks the desktop portal meets libdbus's own leak when no
    # session bus is set.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${test_environment};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/test-support/window_leaks.supp:print_suppressions=0")
  endif()
endfunction()
