# nuvor_unity_exclusions(<files>...): keeps test files whose file-scope names clash out of the
# unity batches. Test helpers live at file scope in anonymous namespaces, which one batch merges:
# two files that both define `kNaN` or `utc_ms` would not compile together, or worse, one file's
# call could pick the other's overload. The first file (in path order) that defines a name joins
# the batches; a later file defining any name already taken is compiled on its own. The names
# are read from the lines that start in column 0 (the formatting keeps file-scope code there):
# types, aliases, macros, and the declared name of functions and variables.
function(nuvor_unity_exclusions)
  set(files ${ARGN})
  list(SORT files)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[A-Za-z#]")
    set(names)
    foreach(line IN LISTS lines)
      if(line MATCHES "^namespace +([A-Za-z_][A-Za-z0-9_]*) *=")
        list(APPEND names ${CMAKE_MATCH_1}) # a namespace alias is a file-scope name too
      elseif(line MATCHES "^(namespace|template|TEST[A-Z_]*|TYPED_TEST[A-Z_]*|INSTANTIATE[A-Z_]*|extern|public|protected|private|friend|return)([^A-Za-z0-9_]|$)"
         OR line MATCHES "^using namespace "
         OR line MATCHES "^using [A-Za-z0-9_:]+::[A-Za-z0-9_]+ *;"
         OR line MATCHES "^(struct|class|enum|union) [A-Za-z0-9_]+ *;")
        continue() # using-declarations and forward declarations may repeat
      elseif(line MATCHES "^#define +([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(line MATCHES "^#")
        continue()
      elseif(line MATCHES "^(struct|class|enum class|enum struct|enum|union) +([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${CMAKE_MATCH_2})
      elseif(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
        list(APPEND names ${CMAKE_MATCH_1})
      else()
        string(REGEX REPLACE "[(={[].*" "" head "${line}")
        string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${head}")
        if(words)
          list(GET words -1 last)
          list(APPEND names ${last})
        endif()
      endif()
    endforeach()
    set(clash OFF)
    foreach(n IN LISTS names)
      if(DEFINED taken_${n})
        set(clash ${n})
        break()
      endif()
    endforeach()
    if(clash)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      foreach(n IN LISTS names)
        set(taken_${n} ON)
      endforeach()
    endif()
  endforeach()
endfunction()

# nuvor_component(<target> [DEPS <targets>...] [TEST_DEPS <targets>...] [PCH <headers>...])
#
# Builds the static library <target> from src/**/*.cpp with include/ as its public
# include folder, and, when tests are on, one test executable <target>_tests from
# tests/**/*.cpp registered with CTest. Tests find shared fixtures through
# NUVOR_TESTDATA_DIR and write scratch files under the build folder.
#
# PCH names heavy third-party headers that the library and its tests compile once, as a
# precompiled header, instead of in every source file. The tests also precompile GoogleTest and
# are compiled in batches of NUVOR_UNITY_BATCH files (NUVOR_UNITY_TESTS): a test file whose
# file-local names clash with another's is taken out of the batches with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
function(nuvor_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC nuvor_options ${C_DEPS})
    if(C_PCH)
      target_precompile_headers(${name} PRIVATE ${C_PCH})
    endif()
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE nuvor_options ${C_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NUVOR_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_tests PRIVATE
      NUVOR_TESTDATA_DIR="${NUVOR_TESTDATA_DIR}"
      NUVOR_TEST_SCRATCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/scratch")
    target_precompile_headers(${name}_tests PRIVATE ${C_PCH} <gtest/gtest.h> <gmock/gmock.h>)
    if(NUVOR_UNITY_TESTS)
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NUVOR_UNITY_BATCH})
      nuvor_unity_exclusions(${tests})
      # GCC takes a batched test file for a header and would warn that a coroutine frame or a
      # template instantiated with one of its file-local types has internal linkage: what that
      # warning guards against (one type meaning two things in two units) cannot happen in a
      # source file.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
  endif()
endfunction()

# Heavy third-party headers, precompiled per target (PCH above). The standard library and the
# small libraries every component uses:
set(NUVOR_PCH_COMMON <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <unordered_map> <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
# Asio and the coroutine machinery, for the components on the async runtime:
set(NUVOR_PCH_ASIO ${NUVOR_PCH_COMMON} <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
