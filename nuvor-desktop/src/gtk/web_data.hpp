#pragma once

// Files and folders of the web view and the shell that only the user may read: the interface's
// own storage lives there.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string_view>

namespace nuvor_desktop::gtk {

// Creates `dir` (missing parents too) with mode 0700, and takes an existing `dir` back to 0700.
// False when it cannot.
bool make_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` as a file of mode 0600 (an existing file is truncated and takes that
// mode too). False when it cannot.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

// A web context (owned by the caller) whose data, the interface's local storage among it, and
// caches live in <user data>/<program name>/ and <user cache>/<program name>/, where the web view
// keeps them by default, made private first.
WebKitWebContext* new_private_web_context();

} // namespace nuvor_desktop::gtk
