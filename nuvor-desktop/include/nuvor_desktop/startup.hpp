#pragma once

// Start-up: the setup hook that opens the store in the application data folder and builds the
// shared state, and the core's own commands.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

// Whether the store opened at start-up; registered once per run in both outcomes.
struct StartupStorage {
    std::optional<std::string> error;
};

inline constexpr std::string_view kDatabaseFileName = "nuvor.sqlite";

// Opens "nuvor.sqlite" in `dir`; the error text is "{path} — {storage error}".
tl::expected<std::shared_ptr<kx_storage::SqliteStore>, std::string>
open_startup_storage(const std::filesystem::path& dir);

// The setup hook, run once on the event-loop thread when the loop is ready. Never fails while
// only the parts below exist: a store that does not open leaves StartupStorage with its text.
tl::expected<void, std::string> setup(Platform& platform);

// Registers the handlers of the commands served here.
void register_core_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
