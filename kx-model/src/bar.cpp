#include "kx_model/bar.hpp"

#include <algorithm>
#include <cmath>

namespace kx_model {

bool Bar::valid_ohlcv() const noexcept {
    if (!std::isfinite(open) || !std::isfinite(high) || !std::isfinite(low) || !std::isfinite(close) ||
        !std::isfinite(volume)) {
        return false;
    }
    return volume >= 0.0 && low <= std::min(open, close) && high >= std::max(open, close);
}

} // namespace kx_model
