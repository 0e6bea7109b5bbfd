# nuvor_unity_exclusions(<files>...): keeps test files whose file-scope names clash out of the
# unity batches. Test helpers live at file scope in anonymous namespaces, which one batch merges:
# two files that both define `kNaN` or `utc_ms` would not compile together, or worse, one file's
# call could pick the other's overload. The first file (in path order) that defines a name joins
# the batches; a later file defining any name already taken is compiled on its own. The names
# are read from the lines that start in column 0 (the formatting keeps file-scope code there):
# types, aliases, macros, and the declared name of functions and variables, each qualified by
# the named namespaces around it (the formatting closes each with "} // namespace"), so a test
# that keeps its helpers in a namespace of its own never clashes with another file's.
function(nuvor_unity_exclusions)
  set(files ${ARGN})
  list(SORT files)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[A-Za-z#}]")
    set(names)
    set(linked)
    set(aliases)
    set(scopes)
    set(scope "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^} // namespace")
        list(LENGTH scopes depth)
        if(depth GREATER 0)
          list(POP_BACK scopes)
        endif()
        string(REPLACE ";" "" scope "${scopes}")
        continue()
      elseif(line MATCHES "^}")
        continue()
      elseif(line MATCHES "^namespace +([A-Za-z0-9_:]*) *{ *$")
        string(REPLACE "::" "__" inner "${CMAKE_MATCH_1}")
        if(inner STREQUAL "")
          list(APPEND scopes "-") # anonymous: names stay in the enclosing namespace
        else()
          list(APPEND scopes "${inner}__")
        endif()
        string(REPLACE ";" "" scope "${scopes}")
        string(REPLACE "-" "" scope "${scope}")
        continue()
      endif()
      # A namespace alias may repeat with the same target; with another one it clashes.
      if(line MATCHES "^namespace +([A-Za-z_][A-Za-z0-9_]*) *= *([A-Za-z0-9_:]+) *;")
        string(REPLACE "::" "__" target "${CMAKE_MATCH_2}")
        list(APPEND aliases "${scope}${CMAKE_MATCH_1}=${target}")
        continue()
      endif()
      if(line MATCHES "^(namespace|template|TEST[A-Z_]*|TYPED_TEST[A-Z_]*|INSTANTIATE[A-Z_]*|extern|public|protected|private|friend|return|static_assert)([^A-Za-z0-9_]|$)"
         OR line MATCHES "^using namespace "
         OR line MATCHES "^using [A-Za-z0-9_:]+::[A-Za-z0-9_]+ *;"
         OR line MATCHES "^(struct|class|enum|union) [A-Za-z0-9_]+ *;"
         OR line MATCHES "^(struct|class) +[A-Za-z_][A-Za-z0-9_]*(::|<)")
        # using-declarations and forward declarations may repeat; a specialisation (or a member
        # class defined out of line) is told apart by its arguments
        continue()
      elseif(line MATCHES "^#define +([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${CMAKE_MATCH_1}) # macros know no namespace
      elseif(line MATCHES "^#")
        continue()
      elseif(line MATCHES "^(struct|class|enum class|enum struct|enum|union) +([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${scope}${CMAKE_MATCH_2})
      elseif(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
        list(APPEND names ${scope}${CMAKE_MATCH_1})
      elseif(NOT line MATCHES "[(={[;]")
        continue() # a declaration's first line, its name on the next one
      else()
        string(REGEX REPLACE "[(={[].*" "" head "${line}")
        # An out-of-line definition (`Type Class::member(`) or an operator names something
        # declared elsewhere or told apart by its operands: it cannot clash.
        if(head MATCHES "::[ ]*~?[A-Za-z_][A-Za-z0-9_]*[ ]*$" OR head MATCHES "(^|[^A-Za-z0-9_])operator")
          continue()
        endif()
        string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${head}")
        if(words)
          list(GET words -1 last)
          # A function of a named namespace, neither static nor inline, is linked by its name and
          # signature: no two files define one, so two of one name are overloads and may share a
          # batch. Beside a file-local name they may not: a call could pick the other's overload.
          string(FIND "${scopes}" "-" anonymous)
          string(LENGTH "${head}" head_length)
          string(SUBSTRING "${line}" ${head_length} 1 opener)
          if(anonymous EQUAL -1 AND opener STREQUAL "("
             AND NOT line MATCHES "^(static|inline|constexpr|consteval|const) ")
            list(APPEND linked ${scope}${last})
          else()
            list(APPEND names ${scope}${last})
          endif()
        endif()
      endif()
    endforeach()
    set(clash OFF)
    foreach(n IN LISTS names)
      if(DEFINED taken_${n} OR DEFINED linked_${n})
        set(clash ${n})
        break()
      endif()
    endforeach()
    foreach(n IN LISTS linked)
      if(DEFINED taken_${n})
        set(clash ${n})
        break()
      endif()
    endforeach()
    foreach(a IN LISTS aliases)
      string(REGEX REPLACE "=.*" "" alias "${a}")
      string(REGEX REPLACE ".*=" "" target "${a}")
      if(DEFINED alias_${alias} AND NOT alias_${alias} STREQUAL target)
        set(clash ${alias})
        break()
      endif()
    endforeach()
    if(clash)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      foreach(n IN LISTS names)
        set(taken_${n} ON)
      endforeach()
      foreach(n IN LISTS linked)
        set(linked_${n} ON)
      endforeach()
      foreach(a IN LISTS aliases)
        string(REGEX REPLACE "=.*" "" alias "${a}")
        string(REGEX REPLACE ".*=" "" target "${a}")
        set(alias_${alias} ${target})
      endforeach()
    endif()
  endforeach()
endfunction()

# nuvor_unity_batches(<target>): gives <target> its sources (property NUVOR_UNITY_SOURCES) as
# batches of NUVOR_UNITY_BATCH files, each a generated file that includes its sources by a path
# relative to itself, plus the files kept out of the batches: those marked
# SKIP_UNITY_BUILD_INCLUSION and those built with options of their own. CMake's own unity files
# include sources by absolute path, which differs in every clone and defeats the compiler cache.
function(nuvor_unity_batches target)
  get_target_property(files ${target} NUVOR_UNITY_SOURCES)
  list(SORT files)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(sources)
  set(content)
  set(count 0)
  set(index 0)
  foreach(file IN LISTS files)
    get_source_file_property(alone ${file} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(options ${file} COMPILE_OPTIONS)
    get_source_file_property(no_pch ${file} SKIP_PRECOMPILE_HEADERS)
    if(alone OR options OR no_pch)
      list(APPEND sources ${file})
      continue()
    endif()
    file(RELATIVE_PATH relative ${dir} ${file})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL NUVOR_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}")
      list(APPEND sources ${dir}/batch_${index}.cpp)
      set(content)
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}")
    list(APPEND sources ${dir}/batch_${index}.cpp)
  endif()
  target_sources(${target} PRIVATE ${sources})
endfunction()

# nuvor_component(<target> [DEPS <targets>...] [TEST_DEPS <targets>...] [PCH <headers>...])
#
# Builds the static library <target> from src/**/*.cpp with include/ as its public
# include folder, and, when tests are on, one test executable <target>_tests from
# tests/**/*.cpp registered with CTest. Tests find shared fixtures through
# NUVOR_TESTDATA_DIR and write scratch files under the build folder.
#
# PCH names heavy third-party headers that the library and its tests compile once, as a
# precompiled header, instead of in every source file. With NUVOR_UNITY_LIBRARIES the library's
# sources are batched as the tests' are: under the sanitizers most of a unit's time goes to the
# inline templates (Asio's coroutine machinery above all) that every unit instantiates and
# optimises again, and a batch does that once for its files. Only the builds that run the tests
# batch them; the release build, which the benchmarks measure, compiles file by file. The tests also precompile GoogleTest and
# are compiled in batches of NUVOR_UNITY_BATCH files (NUVOR_UNITY_TESTS, nuvor_unity_batches): a
# test file whose file-local names clash with another's is taken out of the batches with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
#
# Builds with clang (the dev and fuzz presets) include those headers in every unit instead of
# precompiling them: clang's precompiled header records the absolute paths of the headers it was
# built from and checks them wherever it is used, so the compiler cache could not reuse a unit
# that includes one in another checkout (CI's fresh clone), and in batches of unoptimised units
# it saved no time.
function(nuvor_precompile target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(header IN LISTS ARGN)
      string(REGEX REPLACE "^<(.*)>$" "\\1" header "${header}")
      target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
    endforeach()
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

function(nuvor_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    if(NUVOR_UNITY_LIBRARIES)
      add_library(${name} STATIC)
      nuvor_unity_exclusions(${srcs})
      set_property(TARGET ${name} PROPERTY NUVOR_UNITY_SOURCES ${srcs})
      cmake_language(EVAL CODE "cmake_language(DEFER CALL nuvor_unity_batches [[${name}]])")
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC nuvor_options ${C_DEPS})
    if(C_PCH)
      nuvor_precompile(${name} ${C_PCH})
    endif()
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE nuvor_options ${C_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NUVOR_TESTS AND tests)
    add_executable(${name}_tests)
    set_target_properties(${name}_tests PROPERTIES NUVOR_TEST_CODE ON)
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                     ${NUVOR_ROOT}/testkit/include)
    target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} GTest::gtest_main GTest::gmock)
    # testkit/paths.hpp finds the fixtures and the scratch folder at run time (NUVOR_TESTDATA_DIR,
    # NUVOR_TEST_SCRATCH_DIR): no compile line of a test names a folder of this checkout.
    nuvor_precompile(${name}_tests ${C_PCH} <gtest/gtest.h> <gmock/gmock.h> <testkit/paths.hpp>)
    if(NUVOR_UNITY_TESTS)
      nuvor_unity_exclusions(${tests})
      set_property(TARGET ${name}_tests PROPERTY NUVOR_UNITY_SOURCES ${tests})
      # The batches are written once the component's CMakeLists.txt has run, so that it can still
      # take a file out of them.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL nuvor_unity_batches [[${name}_tests]])")
      # GCC takes a batched test file for a header and would warn that a coroutine frame or a
      # template instantiated with one of its file-local types has internal linkage: what that
      # warning guards against (one type meaning two things in two units) cannot happen in a
      # source file.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
      endif()
    else()
      target_sources(${name}_tests PRIVATE ${tests})
    endif()
    # Test code is compiled unoptimised in debug builds: at -O1 the sanitizers' instrumentation of
    # GoogleTest's macros and of the tests' coroutines doubles the compile time. (The dev preset
    # builds everything at -O0 for the same reason; the GCC ThreadSanitizer build keeps its
    # libraries at -O1, and with them the warnings that need GCC's flow analysis.) The sanitizers
    # stay on.
    target_compile_options(${name}_tests PRIVATE $<$<CONFIG:Debug>:-O0>)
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
