#include "plan_monitor/blocking.hpp"
#include "plan_monitor/worker.hpp"

#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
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
    if (scope.symbol.market() != kx_model::Market::Cn || !refers_to_loaded(plans, drawings))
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
