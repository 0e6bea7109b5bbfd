#include "kx_model/quote.hpp"

#include <chrono>
#include <cmath>

namespace kx_model {

std::optional<QuoteBasis> QuoteBasis::make(std::optional<double> price, std::optional<std::int64_t> time) {
    if (!price || !std::isfinite(*price) || !(*price > 0.0)) {
        return std::nullopt;
    }
    return QuoteBasis{*price, time};
}

QuoteFacts QuoteFacts::crypto(std::optional<double> rolling_open,
                              std::optional<std::int64_t> rolling_open_time,
                              std::optional<double> utc_day_open, std::optional<std::int64_t> quote_time) {
    QuoteFacts f;
    f.session = SessionKind::Continuous;
    f.market_closed = false;
    f.rolling_base = QuoteBasis::make(rolling_open, rolling_open_time);
    if (utc_day_open && std::isfinite(*utc_day_open) && *utc_day_open > 0.0 && quote_time) {
        constexpr std::int64_t day = 86'400'000;
        const std::int64_t q = *quote_time;
        std::int64_t floored = (q / day) * day;
        // A time before the earliest representable UTC midnight has no day to start from:
        // such a quote gets no day base.
        const bool representable = q % day == 0 || q >= 0 || !__builtin_sub_overflow(floored, day, &floored);
        if (representable) {
            f.day_base = QuoteBasis{*utc_day_open, floored};
        }
    }
    return f;
}

std::int64_t QuoteSnapshot::received_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace kx_model
