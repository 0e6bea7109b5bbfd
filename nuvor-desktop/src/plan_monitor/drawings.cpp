#include "plan_monitor/blocking.hpp"
#include "plan_monitor/worker.hpp"

#include <cmath>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/action_basis.hpp"
#include "kx_model/native_rebase.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace nuvor_desktop::plan_monitor {

namespace rt = kx_datahub::rt;

namespace {

// Whether a plan refers to one of the loaded drawings.
bool refers_to_loaded(const std::vector<kx_storage::PlanRecord>& plans,
                      const std::vector<kx_model::DrawingObject>& drawings) {
    for (const auto& r : plans)
        for (const auto& ref : r.plan.references()) {
            if (ref.kind() != kx_rules::ValueRef::Kind::Drawing)
                continue;
            for (const auto& d : drawings)
                if (d.id == ref.drawing_id())
                    return true;
        }
    return false;
}

kx_model::NativeDrawingAdjustment native_adjustment(const kx_datahub::UnifiedDataHub::DrawingAdjustment& a) {
    kx_model::NativeDrawingAdjustment out;
    out.target = a.basis;
    out.forward_quotes = a.history.forward_quotes;
    out.raw = a.history.raw;
    out.reference = a.history.forward;
    out.precision = static_cast<std::int32_t>(a.history.precision);
    return out;
}

// The basis a drawing's prices are given in, as the chart reads it under dated bases: a drawing
// placed on a chart that answered a plain factor carries that factor beside the identity basis;
// its prices are the back-adjusted ones times the factor, except under a factor of 1 (an
// unadjusted chart), whose prices are each bar's own.
void read_plain_factor(kx_model::DrawingObject& d) {
    if (!d.adj_baseline)
        return;
    const double b = *d.adj_baseline;
    d.native_basis.reset();
    if (std::isfinite(b) && b > 0 && std::abs(b - 1.0) >= 1e-12)
        d.native_basis = kx_model::DrawingPriceBasis{b, 0.0};
    d.adj_baseline.reset();
}

// Puts drawings of a symbol adjusted by its stored corporate actions on the candles the chart
// shows them on. The dated bases are the chart's, built from the stored daily bars and the
// scope's stored bars. Unadjusted, each anchor takes the raw price of its own bar; adjusted, the
// anchors hold their back-adjusted prices under a baseline of 1, so that the series scales them
// by the factor of its own window.
std::vector<kx_model::DrawingObject> rebase_on_actions(std::vector<kx_model::DrawingObject> drawings,
                                                       const kx_math::ActionBasis& basis,
                                                       kx_model::AdjustmentMode adjustment) {
    kx_model::NativeDrawingAdjustment to;
    to.raw = basis.history.raw;
    to.reference = basis.history.forward;
    to.precision = static_cast<std::int32_t>(basis.history.precision);
    const bool adjusted = adjustment != kx_model::AdjustmentMode::None;
    if (adjusted)
        to.target = kx_model::DrawingPriceBasis{1.0, 0.0};
    for (auto& d : drawings) {
        read_plain_factor(d);
        d.rebase_native(to);
        if (adjusted)
            d.adj_baseline = 1.0;
    }
    return drawings;
}

using ActionsResult = tl::expected<std::optional<kx_math::ActionBasis>, std::string>;

// The dated bases of the symbol's stored corporate actions; none without actions.
rt::Task<ActionsResult> action_basis(std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope) {
    auto load = [store = monitor->store(), hub = monitor->hub(), symbol = scope.symbol,
                 tf = scope.timeframe]() -> ActionsResult {
        const auto actions = hub->load_corporate_actions(symbol);
        if (actions.empty())
            return std::optional<kx_math::ActionBasis>();
        const auto provider = hub->provider_for(symbol);
        if (!provider)
            return tl::unexpected(provider.error().message());
        auto daily = store_text(store->load_bars(*provider, symbol, kx_model::Timeframe::D1, 10'000));
        if (!daily)
            return tl::unexpected(std::move(daily.error()));
        auto window = store_text(store->load_bars(*provider, symbol, tf, 10'000));
        if (!window)
            return tl::unexpected(std::move(window.error()));
        return std::optional(kx_math::action_drawing_basis(*daily, *window, actions));
    };
    auto job = on_pool(std::move(load));
    co_return co_await std::move(job);
}

} // namespace

rt::Task<DrawingsResult> drawings_for(std::optional<std::int64_t> reference_time,
                                      std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope,
                                      const std::vector<kx_storage::PlanRecord>& plans) {
    auto load = [store = monitor->store(), symbol = scope.symbol]() {
        return store_text(store->load_drawings(symbol));
    };
    auto job = on_pool(std::move(load));
    auto loaded = co_await std::move(job);
    if (!loaded)
        co_return tl::unexpected(std::move(loaded.error()));
    std::vector<kx_model::DrawingObject> drawings = std::move(*loaded);
    const auto market = scope.symbol.market();
    if (market == kx_model::Market::Us && refers_to_loaded(plans, drawings)) {
        auto reading = action_basis(monitor, scope);
        auto basis = co_await std::move(reading);
        if (!basis)
            co_return tl::unexpected(std::move(basis.error()));
        if (!*basis)
            co_return drawings;
        co_return rebase_on_actions(std::move(drawings), **basis, scope.adjustment);
    }
    if (market != kx_model::Market::Cn || !refers_to_loaded(plans, drawings))
        co_return drawings;
    auto asking = monitor->hub()->drawing_adjustment(scope.symbol, reference_time, scope.adjustment);
    auto adjustment = co_await std::move(asking);
    if (!adjustment)
        co_return tl::unexpected(adjustment.error().message());
    if (!*adjustment)
        co_return drawings;
    const auto native = native_adjustment(**adjustment);
    for (auto& d : drawings)
        d.rebase_native(native);
    co_return drawings;
}

} // namespace nuvor_desktop::plan_monitor
