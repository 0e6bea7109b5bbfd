// The window icon is decoded on a thread of its own while the toolkit starts on the main thread.
// GLib registers a type's interfaces under the lock it holds while it initialises a class, and
// the image's type has interfaces: had the decoding thread been the one to register it, it could
// wait for a class the toolkit was setting up while the toolkit waited for the image's type, and
// the program would hang at start. So the image types are registered on the calling thread
// before the decoding thread starts, and the decoding thread registers no type with an interface.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "gtk/shell_impl.hpp"
#include "nuvor_desktop/assets.hpp"

namespace nuvor_desktop {
namespace {

// The object types registered so far that implement an interface, by name.
std::set<std::string> types_with_interfaces() {
    std::set<std::string> found;
    std::vector<GType> todo{G_TYPE_OBJECT};
    while (!todo.empty()) {
        const GType type = todo.back();
        todo.pop_back();
        guint count = 0;
        g_free(g_type_interfaces(type, &count));
        if (count > 0)
            found.insert(g_type_name(type));
        GType* children = g_type_children(type, &count);
        todo.insert(todo.end(), children, children + count);
        g_free(children);
    }
    return found;
}

// In a process of its own, which has registered none of the image library's types yet. Exit
// codes: 0 when the decoding thread found the image types registered, registered no type with an
// interface itself and decoded a 32-pixel icon; 2 when the process had the types already (the
// check would prove nothing); 3 when the thread found them missing; 4 when it registered a type
// with an interface; 5 when no icon came.
[[noreturn]] void decode_in_fresh_process() {
    if (g_type_from_name("GdkPixbuf") != 0 || g_type_from_name("GdkPixbufLoader") != 0)
        std::exit(2);
    const EmbeddedAssets assets = embedded_ui_assets();
    std::atomic<bool> registered_before{false};
    std::atomic<bool> registered_interfaces{false};
    std::future<GdkPixbuf*> decoding = gtk::decode_window_icon(assets, [&](const EmbeddedAssets& a) {
        registered_before = g_type_from_name("GdkPixbuf") != 0 && g_type_from_name("GdkPixbufLoader") != 0;
        // The calling thread only waits for the icon meanwhile: what is new is this thread's.
        const std::set<std::string> before = types_with_interfaces();
        GdkPixbuf* icon = gtk::window_icon(a);
        registered_interfaces = types_with_interfaces() != before;
        return icon;
    });
    GdkPixbuf* icon = decoding.get();
    if (!registered_before)
        std::exit(3);
    if (registered_interfaces)
        std::exit(4);
    const bool sized =
        icon != nullptr && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32;
    if (icon != nullptr)
        g_object_unref(icon);
    std::exit(sized ? 0 : 5);
}

TEST(IconDecodingDeathTest, TheDecodingThreadRegistersNoTypeWithAnInterface) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace nuvor_desktop
