#pragma once

// What the core needs of the desktop window shell. The GTK/WebKitGTK layer implements it; the
// core never includes a toolkit header.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "nuvor_desktop/ipc.hpp"
#include "nuvor_desktop/state.hpp"

namespace nuvor_desktop {

class Platform : public ChannelSink {
public:
    // Managed state, by type.
    virtual StateRegistry& states() = 0;
    // The per-user application data folder named after the application identifier.
    virtual tl::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    // Sends an app-wide event (a name and a JSON payload) to every window.
    virtual void emit(std::string_view event, std::string json_payload) = 0;
    // Runs `fn` on the event-loop thread.
    virtual void post_to_main(std::function<void()> fn) = 0;
};

} // namespace nuvor_desktop
