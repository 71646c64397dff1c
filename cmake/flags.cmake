# Compiler settings shared by every target of the project.

# Warnings, as an interface target that our own targets link privately.
add_library(veltrano_warnings INTERFACE)
target_compile_options(veltrano_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough)

# Settings that change what the code computes or reports, for every target:
#  - no fused multiply-add: the report's rounding is defined as separately
#    rounded double operations (clang contracts a*b+c by default);
#  - source locations in fatal-error reports are relative to the project root.
add_compile_options(-ffp-contract=off "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(VELTRANO_NATIVE)
  add_compile_options(-march=native)
endif()

# Fuzzing: libFuzzer comes with clang. Everything the fuzzers link, the core
# included, is built with AddressSanitizer + UndefinedBehaviorSanitizer and
# with the coverage instrumentation that guides libFuzzer; only the fuzz
# targets link libFuzzer's main (fuzz/CMakeLists.txt).
if(VELTRANO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELTRANO_FUZZ needs clang (e.g. CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(VELTRANO_SANITIZE STREQUAL "")
    set(VELTRANO_SANITIZE address)
  elseif(NOT VELTRANO_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "VELTRANO_FUZZ goes with VELTRANO_SANITIZE=address, not '${VELTRANO_SANITIZE}'")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
    "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt")
endif()

if(VELTRANO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELTRANO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELTRANO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTRANO_SANITIZE must be empty, 'address' or 'thread', not '${VELTRANO_SANITIZE}'")
endif()

find_package(Threads REQUIRED)
