/*
 * Turns fetched bars into the PreparedHistory that ChartSession::install takes over. The steps
 * depend on their order: factors come from the raw bars before filtering, the last closed time
 * from the filtered ones, and the fetched fields are moved out only when nothing above needs them
 * any more.
 */
#include "nuvor_desktop/chart/prepare.hpp"

#include <limits>

#include "kx_datahub/hub.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace nuvor_desktop::chart {

using kx_model::AdjustmentMode;

tl::expected<PreparedHistory, std::string> prepare_history(const kx_datahub::UnifiedDataHub& hub,
                                                           kx_storage::BarsStore& store,
                                                           HistoryRequest request, FetchedHistory fetched,
                                                           const HistoryServices& services) {
    // The hub's price source may have changed since the fetch. Bars of another source, or a symbol
    // that now has none, are refused before other work is done.
    const auto source = hub.price_source_id(request.symbol, request.adjustment);
    if (!source || *source != fetched.price_source_id)
        return tl::make_unexpected(std::string(kSourceChanged));

    PreparedHistory out;
    // Corporate actions are left out when a daily reference came with the bars, as the session
    // then adjusts live bars through that reference.
    const bool needs_actions = request.adjustment != AdjustmentMode::None &&
                               request.symbol.market() != kx_model::Market::Crypto &&
                               !fetched.daily_reference;
    if (needs_actions && services.corporate_actions)
        out.corporate_actions = services.corporate_actions(request.symbol);
    // In other modes the factors keep their defaults; install passes them through sane_factor.
    if (request.adjustment == AdjustmentMode::Hfq && !out.corporate_actions.empty())
        out.factors =
            kx_math::latest_adjustment_factor(fetched.raw_bars, out.corporate_actions, request.adjustment);

    if (!request.filter.keeps_all()) {
        // Built from the raw bars before they are cut, then applied to both series so that the
        // same rule holds for raw and adjusted bars.
        const auto filter = ChartSessionFilter::build(hub, request.symbol, request.timeframe, request.filter,
                                                      fetched.raw_bars);
        filter.filter(fetched.raw_bars);
        filter.filter(fetched.bars);
        // The fetched bands belonged to the unfiltered bars, so they are asked for again over
        // those that remain.
        fetched.session_bands = hub.session_bands(request.symbol, request.timeframe, fetched.raw_bars);
    }

    // Needs provider_id, the symbol and the raw bars, all of which are moved away below.
    auto last_closed = last_closed_time_from_store(store, fetched.provider_id, request.symbol,
                                                   request.timeframe, fetched.raw_bars);
    if (!last_closed)
        return tl::make_unexpected(std::move(last_closed.error()));
    out.last_closed_time = *last_closed;

    out.symbol = std::move(request.symbol);
    out.timeframe = request.timeframe;
    out.adjustment = request.adjustment;
    out.filter = request.filter;
    out.bars = std::move(fetched.bars);
    out.raw_bars = std::move(fetched.raw_bars);
    out.daily_reference = std::move(fetched.daily_reference);

    BarFetchMeta& meta = out.meta;
    meta.extended_volume_incomplete = fetched.extended_volume_incomplete;
    meta.session_bands = std::move(fetched.session_bands);
    meta.supports_extended_hours = request.supports_extended_hours;
    meta.from_cache = fetched.from_cache;
    meta.delta_pending = fetched.delta_pending;
    meta.cache_notice = std::move(fetched.notice);
    meta.set_source(std::move(fetched.provider_id));
    meta.supports_websocket = fetched.supports_websocket;
    meta.price_source_id = std::move(fetched.price_source_id);
    if (services.closed_minutes) {
        // Reads the bars and metadata already placed in out, so it has to come last. The two
        // limits leave the time range open.
        meta.reported_volumes = history_volume_reports(
            out, services.minute_volume_verified, services.closed_minutes,
            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    }
    return out;
}

} // namespace nuvor_desktop::chart
