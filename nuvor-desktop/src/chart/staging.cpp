#include "nuvor_desktop/chart/staging.hpp"

#include <algorithm>

#include "kx_math/adjustment.hpp"

namespace nuvor_desktop::chart {

using kx_model::Bar;

StagingRoom StagingRoom::for_bars(std::size_t count) {
    // Writing every element maps the pages; clearing keeps them.
    StagingRoom room;
    room.bars.resize(count);
    room.raw_bars.resize(count);
    room.bars.clear();
    room.raw_bars.clear();
    return room;
}

StagedSession stage_backfill(ChartSession& session, StagingRoom room) {
    if (!session.backfill_tx)
        session.backfill_tx.emplace(
            kx_datahub::rt::broadcast<kx_model::InternalMarketEvent>(kBackfillCapacity).first);
    StagedSession out{ChartSession{}, session.backfill_tx->subscribe()};
    ChartSession& s = out.staging;
    s.symbol = session.symbol;
    s.timeframe = session.timeframe;
    s.adjustment = session.adjustment;
    s.session_filter = session.session_filter;
    s.load_id = session.load_id;
    s.bars = std::move(room.bars);
    s.raw_bars = std::move(room.raw_bars);
    s.bars.assign(session.bars.begin(), session.bars.end());
    s.raw_bars.assign(session.raw_bars.begin(), session.raw_bars.end());
    s.last_closed_time = session.last_closed_time;
    s.corporate_actions = session.corporate_actions;
    s.daily_reference = session.daily_reference;
    s.base_price_factor = session.base_price_factor;
    s.base_volume_factor = session.base_volume_factor;
    s.price_factor = session.price_factor;
    s.volume_factor = session.volume_factor;
    s.vwap_seed = session.vwap_seed;
    s.indicators.reserve(session.indicators.size());
    for (const auto& indicator : session.indicators)
        s.indicators.emplace_back(indicator.session().checkpoint_fresh());
    s.benchmarks = session.benchmarks;
    s.benchmark_tails = session.benchmark_tails;
    s.history_revision = session.history_revision;
    s.indicator_revision = session.indicator_revision;
    s.market_revision = session.market_revision;
    return out;
}

void rebuild_indicator_columns(ChartSession& session) {
    std::vector<kx_math::IndicatorSeriesColumn> columns;
    for (auto& indicator : session.indicators) {
        auto values = indicator.session().init_columns_from_bars(session.bars, false);
        for (std::size_t i = 0; i < indicator.output_count() && i < values.size(); ++i)
            columns.push_back({*indicator.name(i), std::move(values[i])});
    }
    session.indicator_columns = std::move(columns);
}

std::size_t prepend_older_raw_bars(ChartSession& staging, std::span<const Bar> raw_page,
                                   kx_model::Market market, kx_model::AdjustmentMode adjustment,
                                   std::span<const kx_model::CorporateAction> corporate_actions) {
    auto end = raw_page.end();
    if (!staging.raw_bars.empty()) {
        const std::int64_t first = staging.raw_bars.front().time;
        end = std::lower_bound(raw_page.begin(), raw_page.end(), first,
                               [](const Bar& b, std::int64_t t) { return b.time < t; });
    }
    const auto n = static_cast<std::size_t>(end - raw_page.begin());
    if (n == 0)
        return 0;
    staging.raw_bars.insert(staging.raw_bars.begin(), raw_page.begin(), end);

    const auto& reference = staging.daily_reference;
    const bool readjust =
        adjustment != kx_model::AdjustmentMode::None && market != kx_model::Market::Crypto &&
        (reference ? !corporate_actions.empty() || !reference->empty() : !corporate_actions.empty());
    if (readjust && (!reference || staging.timeframe)) {
        staging.bars = reference
                           ? reference->adjusted(staging.raw_bars, *staging.timeframe, market, adjustment)
                           : kx_math::apply_adjustment(staging.raw_bars, corporate_actions, adjustment);
        const auto [price, volume] =
            kx_math::latest_adjustment_factor(staging.raw_bars, corporate_actions, adjustment);
        staging.price_factor = sane_factor(price);
        staging.volume_factor = sane_factor(volume);
    } else {
        staging.bars.insert(staging.bars.begin(), raw_page.begin(), end);
    }
    rebuild_indicator_columns(staging);
    return n;
}

} // namespace nuvor_desktop::chart
