#include "nuvor_desktop/diagnostics.hpp"

#include <utility>

#include "kx_model/diagnostics.hpp"

namespace nuvor_desktop {

void diag(std::string_view line) {
    kx_model::diag(line);
}

void diag_prefixed(std::string_view prefix, std::string_view line) {
    kx_model::diag_line(prefix, line);
}

void set_diag_capture(std::function<void(std::string_view)> sink) {
    kx_model::set_diag_capture(std::move(sink));
}

} // namespace nuvor_desktop
