# Third-party libraries, found once for every component.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(fmt REQUIRED)
find_package(tl-expected QUIET)
if(NOT TARGET tl::expected)
  add_library(tl_expected_headers INTERFACE)
  add_library(tl::expected ALIAS tl_expected_headers)
endif()

# Howard Hinnant's date/tz on the operating system's tz database.
find_path(DATE_INCLUDE_DIR date/tz.h REQUIRED)
find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)
add_library(nuvor_date INTERFACE)
target_include_directories(nuvor_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(nuvor_date INTERFACE ${DATE_TZ_LIBRARY})
target_compile_definitions(nuvor_date INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)

find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# libcurl's declarations only: the HTTP driver opens the library itself, when the program first
# needs the network (kx-adapters/src/net/curl_library.hpp). Whatever calls libcurl directly (the
# network benchmark's baseline) links CURL::libcurl.
add_library(nuvor_curl_headers INTERFACE)
target_include_directories(nuvor_curl_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_package(ICU REQUIRED COMPONENTS uc i18n)

# SQLite from Debian, linked statically.
find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(SQLITE3_STATIC_LIBRARY NAMES libsqlite3.a REQUIRED)
add_library(nuvor_sqlite3 INTERFACE)
target_include_directories(nuvor_sqlite3 SYSTEM INTERFACE ${SQLITE3_INCLUDE_DIR})
target_link_libraries(nuvor_sqlite3 INTERFACE ${SQLITE3_STATIC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS} m)

if(NUVOR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NUVOR_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Flags every target of ours gets.
add_library(nuvor_options INTERFACE)
target_compile_options(nuvor_options INTERFACE -ffp-contract=off -Wall -Wextra -Wpedantic
  -Wno-missing-field-initializers)
if(NUVOR_WERROR)
  target_compile_options(nuvor_options INTERFACE -Werror)
endif()
# GCC 12 takes the coroutine frames of boost.asio for mismatched allocations (asio allocates them
# with its own operator new and frees them with the matching delete). The false report points
# into the runtime's headers, wherever a coroutine's frame is inlined, so it is silenced for
# every file rather than file by file; ASan builds still check the pairing at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(nuvor_options INTERFACE -Wno-mismatched-new-delete)
endif()
# The test programs and the test fakes (targets with NUVOR_TEST_CODE set) keep AddressSanitizer
# but leave out UBSan's checks: the code under test carries both, and in test code, whose
# GoogleTest macros and Beast servers are compiled unoptimised, UBSan's instrumentation more than
# doubles the compile time. Every program still links both runtimes.
if(NUVOR_SANITIZE)
  set(nuvor_ubsan "$<NOT:$<BOOL:$<TARGET_PROPERTY:NUVOR_TEST_CODE>>>")
  target_compile_options(nuvor_options INTERFACE -fsanitize=address -fno-omit-frame-pointer
    $<${nuvor_ubsan}:-fsanitize=undefined> $<${nuvor_ubsan}:-fno-sanitize-recover=undefined>)
  target_link_options(nuvor_options INTERFACE -fsanitize=address,undefined)
  # clang's check of indirect calls' function types (GCC has none) puts a reference to each
  # function's type beside its code, which clang 14 cannot emit for a coroutine's split parts.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(nuvor_options INTERFACE $<${nuvor_ubsan}:-fno-sanitize=function>)
  endif()
endif()
if(NUVOR_FUZZ)
  # The libraries a fuzz target links carry the fuzzer's coverage instrumentation and the same
  # sanitizers as the target itself.
  target_compile_options(nuvor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
if(NUVOR_TSAN)
  target_compile_options(nuvor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(nuvor_options INTERFACE -fsanitize=thread)
endif()

# lld links the large sanitizer executables several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld NUVOR_HAVE_LLD)
if(NUVOR_HAVE_LLD)
  target_link_options(nuvor_options INTERFACE -fuse-ld=lld)
endif()

# ccache caches a compilation that uses a GCC precompiled header only when it sees the header's
# preprocessed form; clang's header must not carry its build time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(nuvor_options INTERFACE -fpch-preprocess)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(nuvor_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
endif()
