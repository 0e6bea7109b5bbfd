#pragma once

// libcurl, opened when the program first sends an HTTP request (or reads a proxy's URL) rather
// than with the program (kx_model/opened_library.hpp). Linked in, the library and the libraries
// it brings along (a second TLS stack with its PKCS#11 layer, SSH, LDAP, RTMP) cost some 20 ms
// of every start before the program's first line ran.

#include <curl/curl.h>

#include <string>
#include <tl/expected.hpp>

namespace kx_adapters::http::detail {

// The libcurl functions the driver calls, taken from the opened library.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// The file name libcurl's version 4 interface is installed under.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Opens `file` and takes every function above from it (the library is initialised, once, the
// first time it is opened). The error names the file and what failed: the file could not be
// opened, or a function is missing from it (the file is then closed again).
tl::expected<CurlLibrary, std::string> open_curl_library(const char* file);

// The program's libcurl, opened on the first call from any thread; every later call returns
// the same result.
const tl::expected<CurlLibrary, std::string>& curl_library();

} // namespace kx_adapters::http::detail
