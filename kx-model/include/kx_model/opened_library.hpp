#pragma once

// Libraries the program opens when it first needs them, not with the program: a library linked
// in is mapped, bound and initialised, with every library it brings along, before the program's
// first line runs, on the way to the first window. Opened here, that work is done once, by
// whatever first needs the library.

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kx_model {

// Takes functions by name from a library being opened. The first one missing is remembered and
// nothing is taken after it.
class LibraryFunctions {
public:
    explicit LibraryFunctions(void* handle) : handle_(handle) {}

    template <class Fn>
    void operator()(const char* name, Fn*& slot) {
        if (missing_ != nullptr)
            return;
        if (void* found = symbol(name))
            slot = reinterpret_cast<Fn*>(found);
        else
            missing_ = name;
    }

    const char* missing() const { return missing_; }

private:
    void* symbol(const char* name) const;

    void* handle_;
    const char* missing_ = nullptr;
};

// Opens `file`, keeping its names out of the resolution of anyone else's, and hands `take` the
// functions to take from it. Gives the library's handle, which stays open for the life of the
// program as a linked library would (`close_library` gives it back where the library turns out
// unusable). The errors name `what` and the file:
//   "<what> cannot be opened: <the loader's reason>"
//   "<what> cannot be used: <file> has no <function>" (the library is closed again)
tl::expected<void*, std::string> open_library(std::string_view what, const char* file,
                                              const std::function<void(LibraryFunctions&)>& take);

void close_library(void* handle);

} // namespace kx_model
