#include <algorithm>

#include <fmt/format.h>

#include "kx_adapters/url.hpp"
#include "kx_model/text.hpp"
#include "nuvor_desktop/window_commands.hpp"

namespace nuvor_desktop {

namespace {

constexpr std::string_view kDetachedPrefix = "kx-win-";
constexpr Rgba kDetachedBackground{11, 14, 20, 255};

} // namespace

std::string detached_window_label(std::uint64_t number) {
    return fmt::format("{}{}", kDetachedPrefix, number);
}

std::string encode_query_component(std::string_view text) {
    return kx_adapters::url::percent_encode_unreserved(text);
}

std::string_view detached_magnet_mode(const std::optional<std::string>& mode) {
    if (!mode)
        return "WEAK";
    std::string upper(kx_model::trim_ascii_space(*mode));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "STRONG")
        return "STRONG";
    if (upper == "OFF")
        return "OFF";
    return "WEAK";
}

WindowSpec detached_window_spec(std::uint64_t number, const DetachedChart& chart) {
    WindowSpec spec;
    spec.label = detached_window_label(number);
    const std::string tf = chart.timeframe.as_str();
    spec.title = fmt::format("Nuvor \u2014 {} ({})", chart.symbol.code(), tf);
    const auto e = [](std::string_view v) { return encode_query_component(v); };
    spec.url =
        fmt::format("index.html?windowId={}&detached=1&symbol={}&tf={}&linkGroup={}&adj={}&scale={}&"
                    "regularHours={}&magnet={}",
                    e(spec.label), e(chart.symbol.canonical()), e(tf), e(kx_model::as_str(chart.link_group)),
                    e(kx_model::as_str(chart.adjustment.value_or(kx_model::AdjustmentMode::Qfq))),
                    e(kx_model::as_str(chart.scale.value_or(kx_model::PriceScaleMode::Linear))),
                    chart.regular_hours ? 1 : 0, e(detached_magnet_mode(chart.magnet)));
    spec.width = 1160;
    spec.height = 760;
    spec.min_width = 520;
    spec.min_height = 360;
    spec.background = kDetachedBackground;
    return spec;
}

std::vector<kx_model::WindowSummary> open_window_summaries(Platform& platform) {
    std::vector<kx_model::WindowSummary> out;
    for (std::string& label : platform.window_labels()) {
        std::string title = platform.window_title(label).value_or(label);
        const bool is_main = label == kMainWindowLabel;
        out.push_back({std::move(label), std::move(title), is_main});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.is_main != b.is_main)
            return a.is_main;
        return a.label < b.label;
    });
    return out;
}

} // namespace nuvor_desktop
