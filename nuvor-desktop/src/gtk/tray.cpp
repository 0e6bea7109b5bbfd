#include "gtk/tray.hpp"

#include <gtk/gtk.h>

namespace nuvor_desktop::gtk {

namespace {

struct TrayIndicator {
    AppIndicator parent;
};

struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

// The opened library: every indicator of this class was made with it (new_tray_indicator opens
// it first).
const IndicatorLibrary& lib() {
    return *indicator_library();
}

// The status icon API is deprecated in favour of indicators; it is what an XEmbed tray takes.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void on_activate(GtkStatusIcon*, gpointer data) {
    GtkWidget* target = lib().get_secondary_activate_target(static_cast<AppIndicator*>(data));
    if (target != nullptr && GTK_IS_MENU_ITEM(target))
        gtk_menu_item_activate(GTK_MENU_ITEM(target));
}

void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    if (GtkMenu* menu = lib().get_menu(static_cast<AppIndicator*>(data)))
        gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* make_stand_in(AppIndicator* self) {
    const gchar* image = lib().get_icon(self);
    GtkStatusIcon* icon = image != nullptr && g_path_is_absolute(image)
                              ? gtk_status_icon_new_from_file(image)
                              : gtk_status_icon_new_from_icon_name(image != nullptr ? image : "");
    if (const gchar* title = lib().get_title(self)) {
        gtk_status_icon_set_title(icon, title);
        gtk_status_icon_set_tooltip_text(icon, title);
    }
    g_signal_connect_object(icon, "activate", G_CALLBACK(&on_activate), self, G_CONNECT_DEFAULT);
    g_signal_connect_object(icon, "popup-menu", G_CALLBACK(&on_popup), self, G_CONNECT_DEFAULT);
    return icon;
}

void drop_stand_in(AppIndicator*, GtkStatusIcon* icon) {
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

GType tray_indicator_type() {
    static const GType type = g_type_register_static_simple(
        lib().get_type(), "NuvorTrayIndicator", sizeof(TrayIndicatorClass),
        +[](gpointer klass, gpointer) {
            auto* c = static_cast<AppIndicatorClass*>(klass);
            c->fallback = &make_stand_in;
            c->unfallback = &drop_stand_in;
        },
        sizeof(TrayIndicator), nullptr, G_TYPE_FLAG_NONE);
    return type;
}

} // namespace

tl::expected<AppIndicator*, std::string> new_tray_indicator(const char* id, const char* icon,
                                                            const char* title) {
    if (const auto& opened = indicator_library(); !opened)
        return tl::make_unexpected(opened.error());
    auto* tray = static_cast<AppIndicator*>(g_object_new(tray_indicator_type(), "id", id, "category",
                                                         "ApplicationStatus", "icon-name", icon, nullptr));
    lib().set_title(tray, title);
    return tray;
}

} // namespace nuvor_desktop::gtk
