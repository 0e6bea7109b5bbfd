#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "nuvor_desktop/assets.hpp"
#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/platform.hpp"

namespace kx_adapters {
struct DefaultAdapters;
}

namespace nuvor_desktop {

class DesktopShell;

// What a build of the program may change: the shipped program uses the defaults.
struct RunOptions {
    // The interface compiled into the program; empty means embedded_ui_assets().
    std::function<EmbeddedAssets()> assets;
    // Called on the event-loop thread once setup has finished.
    std::function<void(DesktopShell&)> started;
    // Adjusts the built-in adapters' construction records (the public endpoints they talk to)
    // before the registry is built. The shipped program leaves them as they are.
    std::function<void(kx_adapters::DefaultAdapters&)> adapters;
    // Registers commands after the core's own, replacing those of the same name (a test's update
    // check against a loopback release feed). The shipped program registers none.
    std::function<void(Dispatcher&)> commands;
};

// The program: builds the generated context, opens the window shell with the core's commands
// and setup hook, and runs the event loop until the program ends. Returns the exit code.
int run(const RunOptions& options = {});

// The GTK 3 / WebKitGTK 4.1 window shell. Pages are served from the embedded table under
// nuvor://localhost/; commands arrive as POST ipc://localhost/<command> and are accepted only
// from pages of that origin; navigation anywhere else is refused.
class DesktopShell final : public Platform {
public:
    // Asynchronous commands run on `executor`, the program's async runtime.
    DesktopShell(GeneratedContext context, kx_datahub::rt::Executor executor);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    Dispatcher& dispatcher();
    const GeneratedContext& context() const;

    // Creates the configured windows (loading the start page) without running the loop.
    void open_windows();
    // The window-event handlers: `close_requested` answers whether a close is prevented;
    // `destroyed` follows every window's end. The loop ends when no window is left.
    void set_window_event_handlers(std::function<bool(const std::string&)> close_requested,
                                   std::function<void(const std::string&)> destroyed);
    // Runs `setup` once on the event-loop thread, then the loop until quit(); returns its code.
    int run_loop(const std::function<void(Platform&)>& setup);
    // Runs `fn` once on the event-loop thread when the pages have started: a page has finished
    // loading, has called the core, and no page has called it for a moment since (the start-up's
    // requests are served first), or at the latest a few seconds after the call; never once the
    // shell is quitting.
    void when_pages_started(std::function<void()> fn);
    void quit(int code);

    // Platform
    StateRegistry& states() override;
    tl::expected<std::filesystem::path, std::string> app_data_dir() override;
    tl::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) override;
    tl::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
    void emit(std::string_view event, std::string json_payload) override;
    void emit_to(const std::string& label, std::string_view event, std::string json_payload) override;
    void post_to_main(std::function<void()> fn) override;
    std::vector<std::string> window_labels() override;
    bool hide_window(const std::string& label) override;
    bool minimize_window(const std::string& label) override;
    bool show_window(const std::string& label) override;
    bool unminimize_window(const std::string& label) override;
    bool focus_window(const std::string& label) override;
    bool close_window(const std::string& label) override;
    tl::expected<void, std::string> create_window(const WindowSpec& spec) override;
    std::optional<std::string> window_title(const std::string& label) override;
    bool set_window_title(const std::string& label, const std::string& title) override;
    void exit(int code) override;
    bool install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item,
                      std::function<void()> on_activate) override;
    tl::expected<NotificationPermission, std::string> notification_permission() override;
    tl::expected<void, std::string> notify(const NotificationRequest& request) override;
    void set_notification_action_handler(std::function<void(const NotificationAction&)> handler) override;
    bool push_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel,
                      std::string json_message) override;
    void end_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel) override;
    // The load number of the window's current page (0 before its first).
    std::uint64_t page_load(const std::string& label) const;

    // For tests and measurements on the event-loop thread: runs a script in a window's page and
    // hands over its result as JSON text (or "!" and the error message).
    void eval_js(const std::string& label, const std::string& script, std::function<void(std::string)> done);
    // Asks the window to load `uri` (subject to the navigation rule).
    void load_uri(const std::string& label, const std::string& uri);
    std::string current_uri(const std::string& label) const;
    // Whether the window exists and is shown.
    bool window_visible(const std::string& label) const;
    // Opens a page in the system browser; the opener's permission check has passed. Returns
    // success. Replaceable, for tests.
    void set_url_opener(std::function<bool(const std::string&)> opener);

    // Writes the window's page as a PNG file; calls `done` with success.
    void snapshot_png(const std::string& label, const std::string& path, std::function<void(bool)> done);
    // Runs the loop until `pred` holds or `timeout_ms` passes; returns whether it held.
    bool pump_until(const std::function<bool()>& pred, int timeout_ms);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The application data folder of `config`: the per-user data folder and the identifier.
tl::expected<std::filesystem::path, std::string> app_data_dir_of(const AppConfig& config);
// The application's folder in the user's configuration folder.
tl::expected<std::filesystem::path, std::string> app_config_dir_of(const AppConfig& config);

// Whether a page at `uri` may call commands: only pages of the program's own scheme.
bool is_trusted_page(std::string_view uri);

} // namespace nuvor_desktop
