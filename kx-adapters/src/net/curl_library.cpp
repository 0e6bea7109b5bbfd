/*
 * Binds libcurl's functions at run time into a table of pointers and initialises the library
 * before handing the table out. One such table, or the error that prevented it, is kept for the
 * whole process and shared by its callers.
 */
#include "curl_library.hpp"

#include "kx_model/opened_library.hpp"

namespace kx_adapters::http::detail {

tl::expected<CurlLibrary, std::string> open_curl_library(const char* file) {
    CurlLibrary lib;
    auto handle = kx_model::open_library("libcurl", file, [&lib](kx_model::LibraryFunctions& need) {
        need("curl_global_init", lib.global_init);
        need("curl_easy_init", lib.easy_init);
        need("curl_easy_setopt", lib.easy_setopt);
        need("curl_easy_getinfo", lib.easy_getinfo);
        need("curl_easy_reset", lib.easy_reset);
        need("curl_easy_cleanup", lib.easy_cleanup);
        need("curl_easy_strerror", lib.easy_strerror);
        need("curl_multi_init", lib.multi_init);
        need("curl_multi_setopt", lib.multi_setopt);
        need("curl_multi_add_handle", lib.multi_add_handle);
        need("curl_multi_remove_handle", lib.multi_remove_handle);
        need("curl_multi_perform", lib.multi_perform);
        need("curl_multi_poll", lib.multi_poll);
        need("curl_multi_wakeup", lib.multi_wakeup);
        need("curl_multi_info_read", lib.multi_info_read);
        need("curl_slist_append", lib.slist_append);
        need("curl_slist_free_all", lib.slist_free_all);
        need("curl_url", lib.url);
        need("curl_url_set", lib.url_set);
        need("curl_url_cleanup", lib.url_cleanup);
        need("curl_url_strerror", lib.url_strerror);
    });
    // The lookups write straight into lib, so after a failure its contents are dropped and only
    // the error is passed on.
    if (!handle)
        return tl::make_unexpected(std::move(handle.error()));
    // Counted by the library itself: only the first call does the work.
    if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        kx_model::close_library(*handle);
        return tl::make_unexpected(std::string("libcurl cannot be initialised: ") + lib.easy_strerror(rc));
    }
    // The handle is not closed here: the pointers in lib are valid only while the library stays
    // loaded.
    return lib;
}

const tl::expected<CurlLibrary, std::string>& curl_library() {
    // A function-local static is initialised once even when threads race here. A failure is stored
    // too, so it is not tried again.
    static const tl::expected<CurlLibrary, std::string> lib = open_curl_library(kCurlSoname);
    return lib;
}

} // namespace kx_adapters::http::detail
