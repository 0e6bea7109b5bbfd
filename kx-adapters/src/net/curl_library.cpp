#include "curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace kx_adapters::http::detail {

tl::expected<CurlLibrary, std::string> open_curl_library(const char* file) {
    // Kept to itself: the library's names do not take part in resolving anyone else's.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return tl::make_unexpected(std::string("libcurl cannot be opened: ") + (why ? why : file));
    }
    CurlLibrary lib;
    const char* missing = nullptr;
    // Takes the function `name` into `slot`; the first one missing is remembered.
    auto need = [&](const char* name, auto& slot) {
        if (missing != nullptr)
            return;
        if (void* sym = dlsym(handle, name))
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        else
            missing = name;
    };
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
    if (missing != nullptr) {
        dlclose(handle);
        return tl::make_unexpected(std::string("libcurl cannot be used: ") + file + " has no " + missing);
    }
    // Counted by the library itself: only the first call does the work.
    if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        dlclose(handle);
        return tl::make_unexpected(std::string("libcurl cannot be initialised: ") + lib.easy_strerror(rc));
    }
    // The handle stays open for the life of the program, as a linked library would.
    return lib;
}

const tl::expected<CurlLibrary, std::string>& curl_library() {
    static const tl::expected<CurlLibrary, std::string> lib = open_curl_library(kCurlSoname);
    return lib;
}

} // namespace kx_adapters::http::detail
