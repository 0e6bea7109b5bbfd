#include "gtk/web_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuvor_desktop::gtk {

bool make_private_dir(const std::filesystem::path& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

WebKitWebContext* new_private_web_context() {
    const char* program = g_get_prgname();
    const std::string name = program != nullptr && *program != '\0' ? program : "nuvor";
    const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / name;
    const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    // The web view creates what it keeps inside with the process's default modes; the folders
    // around it are what keep it private.
    (void)make_private_dir(data);
    (void)make_private_dir(cache);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                        cache.c_str(), "hsts-cache-directory", data.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

} // namespace nuvor_desktop::gtk
