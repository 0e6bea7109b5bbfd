// The programs keep their copies of the C++ library's out-of-line inline functions to themselves:
// the web engine's libraries, which carry copies of their own, never call the program's. (The
// program's copies, type-checked in the sanitizer builds, failed on the engine's objects.)

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nuvor_desktop {
namespace {

std::string object_of(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

TEST(ProgramSymbols, TheEnginesLibrariesDoNotBindToTheProgramsCopyOfTheCxxLibrary) {
    // This test program links like the programs do, and holds a copy of the function too.
    auto shared = std::make_shared<int>(1);
    shared.reset();
    const char* kName = "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv";
    const void* bound = dlsym(RTLD_DEFAULT, kName);
    ASSERT_NE(bound, nullptr) << "the web engine's libraries export their copy";
    const std::string program = object_of(reinterpret_cast<const void*>(&object_of));
    ASSERT_FALSE(program.empty());
    EXPECT_NE(object_of(bound), program) << "the program's copy is the one its libraries call";
}

} // namespace
} // namespace nuvor_desktop
