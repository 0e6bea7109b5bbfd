# nuvor_component(<target> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the static library <target> from src/**/*.cpp with include/ as its public
# include folder, and, when tests are on, one test executable <target>_tests from
# tests/**/*.cpp registered with CTest. Tests find shared fixtures through
# NUVOR_TESTDATA_DIR and write scratch files under the build folder.
function(nuvor_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC nuvor_options ${C_DEPS})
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
    add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
  endif()
endfunction()
