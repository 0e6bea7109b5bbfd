/*
 * Fills a table of function pointers from the indicator library at run time and keeps that single
 * outcome, table or error text, for the rest of the process.
 */
#include "gtk/indicator_library.hpp"

#include "kx_model/opened_library.hpp"

namespace nuvor_desktop::gtk {

namespace {

tl::expected<IndicatorLibrary, std::string> open_indicator_library() {
    IndicatorLibrary lib;
    auto handle = kx_model::open_library(
        "the tray's library", kIndicatorSoname, [&lib](kx_model::LibraryFunctions& need) {
            // The compiler can't check a name against its field, so each string must match the
            // function in that field's decltype.
            need("app_indicator_get_type", lib.get_type);
            need("app_indicator_set_title", lib.set_title);
            need("app_indicator_set_menu", lib.set_menu);
            need("app_indicator_set_secondary_activate_target", lib.set_secondary_activate_target);
            need("app_indicator_set_status", lib.set_status);
            need("app_indicator_get_icon", lib.get_icon);
            need("app_indicator_get_title", lib.get_title);
            need("app_indicator_get_menu", lib.get_menu);
            need("app_indicator_get_secondary_activate_target", lib.get_secondary_activate_target);
        });
    // On failure the table is dropped, even if partly filled.
    if (!handle)
        return tl::make_unexpected(std::move(handle.error()));
    return lib;
}

} // namespace

const tl::expected<IndicatorLibrary, std::string>& indicator_library() {
    // A failure is kept too: later calls don't try again.
    static const tl::expected<IndicatorLibrary, std::string> lib = open_indicator_library();
    return lib;
}

} // namespace nuvor_desktop::gtk
