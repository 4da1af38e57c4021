# Instrumented builds: a sanitizer build of the whole tree (VANTORELM_SANITIZE)
# and the libFuzzer targets (VANTORELM_BUILD_FUZZERS). scripts/sanitize.sh and
# scripts/fuzz.sh configure them with the run-time options and suppression files
# they need; a normal build sets neither.

set(VANTORELM_SANITIZE "" CACHE STRING "Sanitizer build: address (with undefined behaviour) or thread")
set_property(CACHE VANTORELM_SANITIZE PROPERTY STRINGS "" address thread)
option(VANTORELM_BUILD_FUZZERS "Build the libFuzzer targets (*_fuzz.cpp; needs clang)" OFF)

set(_vantorelm_san_flags)
if(VANTORELM_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the test that hit it instead of printing and going on.
  set(_vantorelm_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(VANTORELM_SANITIZE STREQUAL "thread")
  set(_vantorelm_san_flags -fsanitize=thread)
elseif(NOT VANTORELM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANTORELM_SANITIZE must be empty, address or thread, not '${VANTORELM_SANITIZE}'")
endif()

if(VANTORELM_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTORELM_BUILD_FUZZERS needs clang (libFuzzer): configure with CXX=clang++-16")
  endif()
  if(_vantorelm_san_flags AND NOT VANTORELM_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "fuzz targets run under address sanitizer; leave VANTORELM_SANITIZE empty")
  endif()
  # Every library gets coverage feedback; only the fuzz executables link the
  # fuzzer's main.
  set(_vantorelm_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # Builds the fuzz targets and only the libraries they need.
  add_custom_target(vantorelm_fuzzers_all)
endif()

if(_vantorelm_san_flags)
  add_compile_options(${_vantorelm_san_flags} -fno-omit-frame-pointer)
  add_link_options(${_vantorelm_san_flags})
endif()

# libstdc++ 12 offers <expected> only when the compiler reports the C++20 form of
# concepts (__cpp_concepts >= 202002L). Clang 16 implements what that header
# needs (conditionally trivial special members) but still reports 201907L;
# older clang lacks it and can't build this tree at all.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} can't compile std::expected; use clang 16 or newer")
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
  check_cxx_source_compiles("#include <expected>\nstd::expected<int, int> e;\nint main() { return *e; }"
                            VANTORELM_HAVE_EXPECTED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT VANTORELM_HAVE_EXPECTED)
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()

# vantorelm_fuzzers(<library target>)
#
# Builds every <name>_fuzz.cpp of the calling folder into the libFuzzer
# executable vantorelm_<name>_fuzz, linked with the library. Its seed inputs sit
# in fuzz_seeds/<name>/ beside it. Does nothing unless VANTORELM_BUILD_FUZZERS is on.
function(vantorelm_fuzzers library)
  if(NOT VANTORELM_BUILD_FUZZERS)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  # A target that opens a library loads the vector extension from beside its
  # executable.
  file(COPY ${VANTORELM_RUNTIME_DIR}/vec0.so DESTINATION ${VANTORELM_RUNTIME_DIR}/fuzz)
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(exe vantorelm_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${library})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VANTORELM_RUNTIME_DIR}/fuzz)
    add_dependencies(vantorelm_fuzzers_all ${exe})
  endforeach()
endfunction()
