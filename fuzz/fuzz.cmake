# Turns a configuration of the whole project into the fuzzing build: clang 14
# with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer on every
# library, and the targets of this folder. scripts/fuzz.sh hooks it in with
#   -DCMAKE_PROJECT_INCLUDE=fuzz/fuzz.cmake -DCMAKE_CXX_COMPILER=clang++-14
# so the project's own CMakeLists stay as they are.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (libFuzzer)")
endif()

# clang 14 cannot use libstdc++ 12's <expected>; see compat/expected.
include_directories(BEFORE SYSTEM ${CMAKE_CURRENT_LIST_DIR}/compat)
add_compile_options(-g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
set(PLANK_BENCH OFF CACHE BOOL "" FORCE)

# This runs before the project's own directories are added; the targets name
# their libraries, which CMake resolves at the end.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
