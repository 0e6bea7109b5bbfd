#include "kx_model/value_ref.hpp"

#include <array>
#include <vector>

namespace kx_model {

namespace {

constexpr std::array<std::string_view, 5> kBarFields = {"open", "high", "low", "close", "volume"};

std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(':', start);
        if (pos == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

} // namespace

tl::expected<ValueRef, ModelError> ValueRef::from_str(std::string_view text) {
    const auto p = split_colons(text);
    if (p.size() == 2) {
        if (p[0] == "price" && p[1] == "last") {
            return fixed(Kind::PriceLast);
        }
        if (p[0] == "bar") {
            for (std::size_t i = 0; i < kBarFields.size(); ++i) {
                if (p[1] == kBarFields[i]) {
                    return fixed(static_cast<Kind>(static_cast<std::size_t>(Kind::BarOpen) + i));
                }
            }
        }
    } else if (p.size() == 3 && !p[1].empty() && !p[2].empty()) {
        if (p[0] == "indicator") {
            return indicator(std::string(p[1]), std::string(p[2]));
        }
        if (p[0] == "drawing") {
            return drawing(std::string(p[1]), std::string(p[2]));
        }
    }
    return tl::make_unexpected(ModelError::invalid_value_ref(utf8_lossy(text)));
}

std::string ValueRef::to_string() const {
    switch (kind_) {
    case Kind::PriceLast:
        return "price:last";
    case Kind::BarOpen:
    case Kind::BarHigh:
    case Kind::BarLow:
    case Kind::BarClose:
    case Kind::BarVolume:
        return "bar:" +
               std::string(
                   kBarFields[static_cast<std::size_t>(kind_) - static_cast<std::size_t>(Kind::BarOpen)]);
    case Kind::Indicator:
        return "indicator:" + first_ + ":" + second_;
    case Kind::Drawing:
        return "drawing:" + first_ + ":" + second_;
    }
    return {};
}

} // namespace kx_model
