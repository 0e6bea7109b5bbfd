#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kx_math/zones.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_math {

// The session of an instant (ms since the epoch, UTC) in the fixed calendar of a market, read
// from the wall-clock time in the market's zone (CN: Asia/Shanghai, US: America/New_York):
//   CN  09:15-09:30 PRE, 09:30-11:30 and 13:00-15:00 REGULAR;
//   US  04:00-09:30 PRE, 09:30-16:00 REGULAR, 16:00-20:00 POST;
// every other minute, and all of Saturday and Sunday, is LUNCH_BREAK. CRYPTO is always
// CONTINUOUS, and so is an instant too far from the present to have a calendar date. There are
// no holidays or early closes. Never yields OVERNIGHT. Safe from any thread.
kx_model::SessionKind classify_session(const MarketZones& zones, kx_model::Market market,
                                       std::int64_t time_ms) noexcept;
// The same over zones that may have failed to load: their error instead of a guess.
tl::expected<kx_model::SessionKind, ZoneError>
classify_session(const tl::expected<MarketZones, ZoneError>& zones, kx_model::Market market,
                 std::int64_t time_ms);
// The same over the program's zones (`required_market_zones`), which the program checks at start-up.
kx_model::SessionKind classify_session(kx_model::Market market, std::int64_t time_ms) noexcept;

namespace detail {

// The runs of extended-hours bars (by inclusive index) in ascending bars, each bar's kind given by
// `classify(bar.time)`; only kinds for which `extended` holds open or extend a run. No bands for
// CRYPTO or for an interval of a day or more.
template <typename Classifier, typename IsExtended>
std::vector<kx_model::SessionBand>
session_bands_walk(kx_model::Market market, std::span<const kx_model::Bar> bars, std::int64_t interval_ms,
                   Classifier&& classify, IsExtended&& extended) {
    std::vector<kx_model::SessionBand> bands;
    if (bars.empty() || market == kx_model::Market::Crypto || interval_ms >= 86400000) {
        return bands;
    }
    bool open = false;
    kx_model::SessionBand run;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const kx_model::SessionKind kind = classify(bars[i].time);
        if (open && (!extended(kind) || kind != run.kind)) {
            run.end_index = i - 1;
            bands.push_back(run);
            open = false;
        }
        if (!open && extended(kind)) {
            run = {i, i, kind};
            open = true;
        }
    }
    if (open) {
        run.end_index = bars.size() - 1;
        bands.push_back(run);
    }
    return bands;
}

} // namespace detail

// Bands of PRE and POST bars, each bar classified with classify_session for the market.
std::vector<kx_model::SessionBand> compute_extended_session_bands(kx_model::Market market,
                                                                  std::span<const kx_model::Bar> bars,
                                                                  std::int64_t interval_ms);

// Bands of OVERNIGHT, PRE and POST bars, each bar classified by `classify(bar.time)`, which
// must return a SessionKind. The market still decides the CRYPTO case.
template <typename Classifier>
std::vector<kx_model::SessionBand> session_bands_by(kx_model::Market market,
                                                    std::span<const kx_model::Bar> bars,
                                                    std::int64_t interval_ms, Classifier&& classify) {
    return detail::session_bands_walk(market, bars, interval_ms, std::forward<Classifier>(classify),
                                      [](kx_model::SessionKind k) { return kx_model::is_extended_hours(k); });
}

// Whether a trading-session filter of `kind` can apply to bars of this symbol and timeframe:
// never for the local bridge (exchange "BRIDGE"); PRE and POST only for US intraday timeframes;
// REGULAR for every market but CRYPTO; never for OVERNIGHT, LUNCH_BREAK or CONTINUOUS.
bool supports_session_filter(const kx_model::SymbolId& symbol, kx_model::SessionKind kind,
                             kx_model::Timeframe timeframe) noexcept;

} // namespace kx_math
