#pragma once

// The desktop's file manager over D-Bus: org.freedesktop.FileManager1.ShowItems with the file's
// URI. No shell and no program is started.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace nuvor_desktop::downloads {

inline constexpr int kFileManagerTimeoutMs = 5000;

// Asks the file manager on the session bus (or on the bus at `bus_address`, when given) to show
// `file` selected; the error is the D-Bus failure's text.
tl::expected<void, std::string> show_in_file_manager(const std::filesystem::path& file,
                                                     const std::string& bus_address = {});

} // namespace nuvor_desktop::downloads
