#include "nuvor_desktop/live/chart_pump.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"

namespace nuvor_desktop::live {

namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_model::InternalMarketEvent;

namespace {

const Bar* bar_of(const InternalMarketEvent& event) {
    if (const auto* u = event.get_if<InternalMarketEvent::BarUpdated>())
        return &u->bar;
    if (const auto* c = event.get_if<InternalMarketEvent::BarClosed>())
        return &c->bar;
    return nullptr;
}

// A new reference object whose corporate actions differ rebuilds the shown bars and the
// indicators; the session takes the reference in any case. True when it rebuilt.
bool take_reference(const ChartPump& pump, chart::ChartSession& s,
                    std::shared_ptr<const kx_datahub::DailyReference> reference) {
    const bool rebuild = s.daily_reference && s.daily_reference != reference &&
                         s.daily_reference->actions() != reference->actions();
    if (rebuild) {
        s.bars = reference->adjusted(s.raw_bars, pump.timeframe, pump.symbol.market(), pump.adjustment);
        ++s.history_revision;
        for (auto& indicator : s.indicators)
            (void)indicator.session().init_from_bars(s.bars, false);
    }
    s.daily_reference = std::move(reference);
    return rebuild;
}

// The verified minute volume of a closed bar from the stored minutes read for it, kept in the
// fetch metadata's sorted list too.
std::optional<double> report_closed_volume(chart::ChartSession& s, std::int64_t t,
                                           const StoredMinutes& stored) {
    std::optional<double> reported;
    if (const auto series = chart::VolumeSeries::of(s); series && stored.verified) {
        const auto reports = chart::volume_reports(*series, stored.minutes, t);
        if (!reports.empty() && reports.front().first == t)
            reported = reports.front().second;
    }
    if (s.fetch_meta) {
        auto& list = s.fetch_meta->reported_volumes;
        const auto at =
            std::lower_bound(list.begin(), list.end(), t,
                             [](const auto& pair, std::int64_t time) { return pair.first < time; });
        const bool found = at != list.end() && at->first == t;
        if (found && reported)
            at->second = *reported;
        else if (found)
            list.erase(at);
        else if (reported)
            list.insert(at, {t, *reported});
    }
    return reported;
}

} // namespace

StoredMinutes read_stored_minutes(const ChartPump& pump, std::int64_t time) {
    StoredMinutes stored;
    stored.verified = pump.hub->verifies_minute_volume(pump.symbol, pump.timeframe);
    if (stored.verified && !pump.source_key.empty()) {
        const std::int64_t end = time == std::numeric_limits<std::int64_t>::max() ? time : time + 1;
        stored.minutes = pump.closed_minutes(pump.source_key, pump.symbol, time, end);
    }
    return stored;
}

std::vector<kx_model::SymbolId> followed_benchmarks(const ChartPump& pump) {
    const auto handle = pump.sessions->pane_handle(pump.sub_key);
    if (!handle)
        return {};
    std::lock_guard lock((*handle)->mu);
    const chart::ChartSession& s = (*handle)->session;
    if (s.load_id != pump.load_id)
        return {};
    return foreign_benchmarks(s, pump.symbol);
}

PumpStep pump_event(const ChartPump& pump, InternalMarketEvent event, const StoredMinutes& stored,
                    const BenchmarkQuotes& quotes) {
    const auto provider = pump.hub->provider_for(pump.symbol);
    if (!provider || *provider != pump.provider)
        return {true, std::nullopt};

    const Bar* bar = bar_of(event);
    if (bar && !pump.filter.keeps_all()) {
        const auto filter = chart::ChartSessionFilter::build(*pump.hub, pump.symbol, pump.timeframe,
                                                             pump.filter, std::span<const Bar>(bar, 1));
        if (!filter.keep(bar->time))
            return {};
    }
    std::shared_ptr<const kx_datahub::DailyReference> reference;
    if (pump.daily_reference)
        reference = pump.hub->current_reference(pump.symbol);

    const auto handle = pump.sessions->pane_handle(pump.sub_key);
    if (!handle)
        return {true, std::nullopt};
    ChartLiveStreamEvent message;
    std::vector<kx_model::SymbolId> refresh;
    {
        std::lock_guard lock((*handle)->mu);
        chart::ChartSession& s = (*handle)->session;
        if (s.load_id != pump.load_id)
            return {true, std::nullopt};
        const bool rebuilt = reference && take_reference(pump, s, std::move(reference));
        if (bar)
            refresh = feed_benchmark_tails(s, pump.symbol, bar->time, quotes);
        auto outcome = s.apply_market_event(event);
        message.market_revision = ++s.market_revision;
        message.indicator_points = std::move(outcome.indicator_points);
        message.requires_resync = outcome.requires_resync || rebuilt;
        if (const auto* closed = event.get_if<InternalMarketEvent::BarClosed>())
            message.reported_volume = report_closed_volume(s, closed->bar.time, stored);
    }
    if (const Bar* shown = bar_of(event))
        message.session_kind = pump.hub->session_kind(pump.symbol, pump.timeframe, shown->time);
    message.event = std::move(event);
    return {false, std::move(message), std::move(refresh)};
}

rt::Task<void> chart_event_pump(ChartPump pump, EventQueue queue, Channel on_event,
                                std::shared_ptr<SubscriptionTable> table) {
    // Shared with the store reads, which run to their end even when this task is dropped.
    const auto shared = std::make_shared<const ChartPump>(std::move(pump));
    std::optional<kx_datahub::Clock::Instant> last_refresh;
    for (;;) {
        auto next = queue.recv();
        auto event = co_await std::move(next);
        if (!event)
            break;
        StoredMinutes stored;
        if (const auto* closed = event->get_if<InternalMarketEvent::BarClosed>()) {
            auto reading = rt::spawn_blocking(
                [shared, time = closed->bar.time] { return read_stored_minutes(*shared, time); });
            auto read = co_await std::move(reading);
            if (read)
                stored = std::move(*read);
        }
        BenchmarkQuotes quotes;
        if (bar_of(*event)) {
            if (auto followed = followed_benchmarks(*shared); !followed.empty()) {
                auto reading = rt::spawn_blocking([shared, followed = std::move(followed)] {
                    return read_benchmark_quotes(*shared->hub, followed);
                });
                auto read = co_await std::move(reading);
                if (read)
                    quotes = std::move(*read);
            }
        }
        PumpStep step = pump_event(*shared, std::move(*event), stored, quotes);
        if (step.end)
            break;
        refresh_benchmarks_when_due(shared->hub, shared->benchmark_refresh, last_refresh,
                                    std::move(step.benchmark_refresh));
        if (step.message && !on_event.send_json(step.message->to_json()))
            break; // the chart's window or channel is gone: end quietly
    }
    table->end_stream(shared->sub_key, shared->sub_id);
}

} // namespace nuvor_desktop::live
