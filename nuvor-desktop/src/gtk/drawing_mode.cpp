#include "gtk/drawing_mode.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace nuvor_desktop::gtk {

bool graphics_device_present(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

void choose_drawing_mode(const std::filesystem::path& dri) {
    if (std::getenv(kProcessorDrawingVariable) != nullptr || graphics_device_present(dri))
        return;
    setenv(kProcessorDrawingVariable, "1", 0);
}

bool drawing_with_processor() {
    const char* value = std::getenv(kProcessorDrawingVariable);
    return value != nullptr && std::string_view(value) != "0";
}

} // namespace nuvor_desktop::gtk
