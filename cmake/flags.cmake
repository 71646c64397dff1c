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
