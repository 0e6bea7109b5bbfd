#include "nuvor_desktop/downloads/file_manager.hpp"

#include <gio/gio.h>

#include <memory>

namespace nuvor_desktop::downloads {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

std::string taken_message(GError* error) {
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

} // namespace

tl::expected<void, std::string> show_in_file_manager(const std::filesystem::path& file,
                                                     const std::string& bus_address) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri == nullptr)
        return tl::unexpected(taken_message(error));
    const std::unique_ptr<gchar, decltype(&g_free)> owned_uri(uri, g_free);

    Connection bus(bus_address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                       : g_dbus_connection_new_for_address_sync(
                                             bus_address.c_str(),
                                             static_cast<GDBusConnectionFlags>(
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error));
    if (!bus)
        return tl::unexpected(taken_message(error));

    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    if (reply == nullptr)
        return tl::unexpected(taken_message(error));
    g_variant_unref(reply);
    return {};
}

} // namespace nuvor_desktop::downloads
