#include "kx_model/opened_library.hpp"

#include <dlfcn.h>

namespace kx_model {

void* LibraryFunctions::symbol(const char* name) const {
    return dlsym(handle_, name);
}

tl::expected<void*, std::string> open_library(std::string_view what, const char* file,
                                              const std::function<void(LibraryFunctions&)>& take) {
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return tl::make_unexpected(std::string(what) + " cannot be opened: " + (why ? why : file));
    }
    LibraryFunctions functions(handle);
    take(functions);
    if (const char* missing = functions.missing()) {
        dlclose(handle);
        return tl::make_unexpected(std::string(what) + " cannot be used: " + file + " has no " + missing);
    }
    return handle;
}

void close_library(void* handle) {
    if (handle != nullptr)
        dlclose(handle);
}

} // namespace kx_model
