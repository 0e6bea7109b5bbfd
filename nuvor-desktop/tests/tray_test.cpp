// The tray indicator's stand-in for an XEmbed tray (a desktop without an indicator host): made
// with the image, title and tooltip, but never renamed once made, so the toolkit does not take
// its window down and show it again while a tray embeds it; a click activates the secondary
// target. The indicator library is opened by the first tray, not with the program. Needs a
// display: run with the window tests.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "gtk/tray.hpp"

namespace nuvor_desktop::gtk {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

TEST(TrayStandInTest, IsMadeWithoutRenamingItsWindow) {
    if (!gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display";
    auto made = new_tray_indicator("nuvor-tray-test", "application-x-executable", "Nuvor");
    ASSERT_TRUE(made) << made.error();
    AppIndicator* tray = *made;
    ASSERT_NE(tray, nullptr);
    const IndicatorLibrary& indicator = *indicator_library();
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Show");
    int shown = 0;
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer n) { ++*static_cast<int*>(n); }),
                     &shown);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    indicator.set_menu(tray, GTK_MENU(menu));
    indicator.set_secondary_activate_target(tray, show);

    auto* cls = reinterpret_cast<AppIndicatorClass*>(G_OBJECT_GET_CLASS(tray));
    ASSERT_NE(cls->fallback, nullptr);
    // The windows the tray embeds (plugs) made while the stand-in is made: one, not one taken
    // down and made again.
    int plugs_made = 0;
    const guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        realize, 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer made) -> gboolean {
            // (By name: the X11 header that declares the plug type defines macros the other
            // tests' headers clash with.)
            if (G_TYPE_CHECK_INSTANCE_TYPE(g_value_get_object(&params[0]), g_type_from_name("GtkPlug")))
                ++*static_cast<int*>(made);
            return TRUE;
        },
        &plugs_made, nullptr);
    GtkStatusIcon* icon = cls->fallback(tray);
    g_signal_remove_emission_hook(realize, hook);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(plugs_made, 1);
    EXPECT_STREQ(gtk_status_icon_get_title(icon), "Nuvor");
    gchar* tip = gtk_status_icon_get_tooltip_text(icon);
    EXPECT_STREQ(tip, "Nuvor");
    g_free(tip);
    EXPECT_STREQ(gtk_status_icon_get_icon_name(icon), "application-x-executable");

    g_signal_emit_by_name(icon, "activate");
    EXPECT_EQ(shown, 1);

    cls->unfallback(tray, icon);
    g_object_unref(tray);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// In a process of its own, where nothing has opened the library yet: the program does not load
// it at start, the first tray indicator does.
TEST(TrayLibraryDeathTest, IsOpenedByTheFirstIndicatorNotWithTheProgram) {
    if (g_getenv("DISPLAY") == nullptr && g_getenv("WAYLAND_DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto loaded = [] { return dlopen(kIndicatorSoname, RTLD_NOW | RTLD_NOLOAD) != nullptr; };
            if (loaded())
                std::_Exit(2);
            if (!gtk_init_check(nullptr, nullptr))
                std::_Exit(4);
            auto tray = new_tray_indicator("nuvor-tray-load-test", "application-x-executable", "Nuvor");
            std::_Exit(tray && loaded() ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace nuvor_desktop::gtk
