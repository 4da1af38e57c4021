# vantorelm_package(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds one package folder: every .cpp except *_test.cpp, *_bench.cpp and
# *_fuzz.cpp into the static library vantorelm_<name>; every *_test.cpp into one
# test binary vantorelm_<name>_test registered with ctest; every *_bench.cpp into
# one benchmark binary vantorelm_<name>_bench; each *_fuzz.cpp into its own
# libFuzzer target when fuzzers are built (see vantorelm_fuzzers). Sources are
# globbed so that adding a file needs no edit of the list.
function(vantorelm_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${PKG_SOURCES})
  set(test_sources)
  set(bench_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      # built by vantorelm_fuzzers below
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(target vantorelm_${PKG_NAME})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  if(VANTORELM_BUILD_TESTS AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      VANTORELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VANTORELM_RUNTIME_DIR="${VANTORELM_RUNTIME_DIR}")
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${PKG_NAME})
  endif()

  if(VANTORELM_BUILD_BENCHMARKS AND bench_sources)
    add_executable(${target}_bench ${bench_sources})
    target_link_libraries(${target}_bench PRIVATE ${target} ${PKG_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${target}_bench PRIVATE
      VANTORELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VANTORELM_RUNTIME_DIR="${VANTORELM_RUNTIME_DIR}")
  endif()

  vantorelm_fuzzers(${target})
endfunction()
