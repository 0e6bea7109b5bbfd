// The window icon is decoded on a thread of its own while the toolkit starts on the main thread.
// GLib registers a type's interfaces under the lock it holds while it initialises a class, and
// the image's type has interfaces: had the decoding thread been the one to register it, it could
// wait for a class the toolkit was setting up while the toolkit waited for the image's type, and
// the program would hang at start (it did, once in some dozens of starts). So the image types are
// registered on the calling thread before the decoding thread starts.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "gtk/shell_impl.hpp"
#include "nuvor_desktop/assets.hpp"

namespace nuvor_desktop {
namespace {

// In a process of its own, which has registered none of the image library's types yet. Exit
// codes: 0 when the decoding thread found the types registered and decoded a 32-pixel icon;
// 2 when the process had them already (the check would prove nothing); 3 when the thread found
// them missing; 4 when no icon came.
[[noreturn]] void decode_in_fresh_process() {
    if (g_type_from_name("GdkPixbuf") != 0 || g_type_from_name("GdkPixbufLoader") != 0)
        std::exit(2);
    const EmbeddedAssets assets = embedded_ui_assets();
    std::atomic<bool> registered_before{false};
    std::future<GdkPixbuf*> decoding = gtk::decode_window_icon(assets, [&](const EmbeddedAssets& a) {
        registered_before = g_type_from_name("GdkPixbuf") != 0 && g_type_from_name("GdkPixbufLoader") != 0;
        return gtk::window_icon(a);
    });
    GdkPixbuf* icon = decoding.get();
    if (!registered_before)
        std::exit(3);
    const bool sized =
        icon != nullptr && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32;
    if (icon != nullptr)
        g_object_unref(icon);
    std::exit(sized ? 0 : 4);
}

TEST(IconDecodingDeathTest, TheImageTypesAreRegisteredBeforeTheDecodingThreadStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace nuvor_desktop
