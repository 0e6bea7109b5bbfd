#pragma once

// What the core needs of the desktop window shell. The GTK/WebKitGTK layer implements it; the
// core never includes a toolkit header.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/ipc.hpp"
#include "nuvor_desktop/state.hpp"

namespace nuvor_desktop {

// The tray icon: its id, tooltip and menu items (id and label), in order.
struct TraySpec {
    struct Item {
        std::string id;
        std::string label;
    };
    std::string id;
    std::string tooltip;
    std::vector<Item> items;
};

// A web view window to open: its label, its page relative to the application's own assets
// ("index.html?…"), its title, its inner and minimum inner size in logical pixels and the
// background of the window and of its web view.
struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    Rgba background;
};

// A desktop notification: its title and body, the name of the sound it plays (none: silent) and
// extra data, which the program keeps beside the shown notification and hands back with its
// actions (it never reaches the notification service).
struct NotificationRequest {
    std::string title;
    std::string body;
    std::optional<std::string> sound;
    std::map<std::string, std::string> extra;
};

// The desktop's answer to whether this program may show notifications.
enum class NotificationPermission { Granted, Denied, NotDetermined };

// An action the user took on a shown notification: its identifier ("tap" for a click on the
// notification itself) and the notification's extra data.
struct NotificationAction {
    std::string id;
    std::map<std::string, std::string> extra;
};

// The user's folders that exports may go to.
enum class UserFolder { Downloads, Documents, Desktop };

class Platform : public ChannelSink {
public:
    // Managed state, by type.
    virtual StateRegistry& states() = 0;
    // The per-user application data folder named after the application identifier.
    virtual tl::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    // The user's folder of that kind; the error is the shell's text. Callable from any thread.
    virtual tl::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) = 0;
    // Shows an existing file selected in the desktop's file manager; the error is the file
    // manager's text. Callable from any thread; waits for the file manager's answer.
    virtual tl::expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
    // Sends an app-wide event (a name and a JSON payload) to every window; callable from any thread.
    virtual void emit(std::string_view event, std::string json_payload) = 0;
    // Sends an event to the window of that label only (nothing when it has no page); callable
    // from any thread.
    virtual void emit_to(const std::string& label, std::string_view event, std::string json_payload) = 0;
    // Runs `fn` on the event-loop thread.
    virtual void post_to_main(std::function<void()> fn) = 0;

    // Windows by label; the requests run on the event-loop thread and return whether they
    // succeeded (false for a window that does not exist).
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool minimize_window(const std::string& label) = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool unminimize_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    // Asks the window to close, as its close button does.
    virtual bool close_window(const std::string& label) = 0;
    // Opens a new window and starts loading its page; the error is the shell's text. Runs on
    // the event-loop thread.
    virtual tl::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    // The window's current title; none for a window that does not exist or has none.
    virtual std::optional<std::string> window_title(const std::string& label) = 0;
    virtual bool set_window_title(const std::string& label, const std::string& title) = 0;
    // Ends the event loop; the program exits with `code`.
    virtual void exit(int code) = 0;

    // Installs the tray icon with the application's window icon. `on_item` gets the id of a
    // chosen menu item, `on_activate` the icon's activation. False when no icon could be made.
    virtual bool install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item,
                              std::function<void()> on_activate) = 0;
    // Asks the desktop whether this program may notify and waits for the answer; the error is the
    // request's failure text. Callable from any thread.
    virtual tl::expected<NotificationPermission, std::string> notification_permission() = 0;
    // Shows a desktop notification and waits until it is shown; the error is the failure's text.
    // Callable from any thread.
    virtual tl::expected<void, std::string> notify(const NotificationRequest& request) = 0;
    // The handler of the actions on shown notifications; it runs on the thread that reports them.
    virtual void set_notification_action_handler(std::function<void(const NotificationAction&)> handler) = 0;
};

} // namespace nuvor_desktop
