/*
 * Works out a short status text for one live chart and sends it to the interface when it changes.
 * The task loops: it reads two watched values, evaluates the status, sends the text if it differs
 * from the last one, then sleeps until a timer tick, new activity or a changed value. The
 * evaluation asks which trading session the chart follows right now, because silence counts as a
 * stall only while one is running.
 */
#include "nuvor_desktop/live/chart_status.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/interval.hpp"
#include "kx_datahub/rt/runtime.hpp"

namespace nuvor_desktop::live {

namespace rt = kx_datahub::rt;
using kx_model::SessionKind;
using Mode = chart::SessionFilterMode::Kind;

// Returns the session whose bars the chart can expect now, or nothing when silence is normal: no
// session, a lunch break, or a session that the timeframe, filter or hub leaves out. Crypto and
// symbols without equity sessions count as always running.
std::optional<SessionKind> active_chart_session(const kx_datahub::UnifiedDataHub& hub,
                                                const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                chart::SessionFilterMode mode, std::int64_t now_ms) {
    if (symbol.market() == kx_model::Market::Crypto || !hub.supports_equity_sessions(symbol))
        return SessionKind::Continuous;
    const auto k = hub.session_kind(symbol, kx_model::Timeframe::M1, now_ms);
    if (!k || *k == SessionKind::LunchBreak)
        return std::nullopt;
    const auto only = [&](SessionKind wanted) -> std::optional<SessionKind> {
        return *k == wanted ? k : std::nullopt;
    };
    // A chart that is not intraday follows regular hours whatever the filter says, so a silent
    // pre-market cannot make it stale.
    if (!chart::is_intraday(tf))
        return only(SessionKind::Regular);
    switch (mode.kind) {
    case Mode::Session:
        return only(mode.session);
    case Mode::RegularHours:
        return only(SessionKind::Regular);
    case Mode::All:
    case Mode::ExtendedHours:
        break;
    }
    switch (*k) {
    case SessionKind::Overnight:
        return hub.includes_overnight_bars(symbol) ? k : std::nullopt;
    case SessionKind::Pre:
    case SessionKind::Post:
        return hub.includes_extended_bars(symbol) ? k : std::nullopt;
    default:
        return k;
    }
}

ChartStatus evaluate_chart_status(const ChartStatusInputs& in, bool received,
                                  const kx_datahub::HubSubscription::Gap& gap) {
    const std::int64_t now = in.hub->clock()->now_utc_ms();
    std::string_view word = kStatusWaiting;
    if (received) {
        word = kStatusReceiving;
        const auto live = active_chart_session(*in.hub, in.symbol, in.timeframe, in.filter, now);
        if (live && in.activity->stalled(now)) {
            const bool extended =
                *live == SessionKind::Overnight || *live == SessionKind::Pre || *live == SessionKind::Post;
            // A stall outside regular hours is only quiet while the transport is alive; in the
            // regular session, or with a silent transport, it is stale.
            word = extended && in.activity->transport_alive(now, in.timing.quiet_transport_window_ms)
                       ? kStatusQuiet
                       : kStatusStale;
        }
    }
    // A gap replaces only the text: bounds 5 and 9 give "gap:5:9" while the word keeps its value.
    if (gap)
        return {word, fmt::format("gap:{}:{}", gap->first, gap->second)};
    return {word, std::string(word)};
}

namespace {

// With a gap the text stays the same whatever the activity does, so a wake would change nothing.
bool listens_for_activity(const ChartStatus& status, const kx_datahub::HubSubscription::Gap& gap) {
    return !gap && (status.word == kStatusStale || status.word == kStatusQuiet);
}

} // namespace

rt::Task<void> chart_status_task(ChartStatusInputs in, rt::WatchReceiver<bool> received,
                                 rt::WatchReceiver<kx_datahub::HubSubscription::Gap> gap, Channel on_status) {
    using namespace boost::asio::experimental::awaitable_operators;
    rt::Interval interval(in.hub->clock(), std::chrono::nanoseconds(in.timing.interval));
    std::optional<std::string> last_sent;
    for (;;) {
        // Armed before the evaluation, so a wake during it completes the wait below at once.
        auto wake = rt::spawn(in.hub->executor(), in.activity->notified());
        const bool is_received = received.borrow_and_update();
        const auto known_gap = gap.borrow_and_update();
        ChartStatus status = evaluate_chart_status(in, is_received, known_gap);
        if (listens_for_activity(status, known_gap)) {
            // Activity may have arrived between the first evaluation and this request; evaluating
            // again catches it and can turn the status back to receiving.
            in.activity->request_wake();
            status = evaluate_chart_status(in, is_received, known_gap);
        }
        if (!last_sent || *last_sent != status.text) {
            if (!on_status.send(status.text)) {
                // The interface dropped the channel: end without a further message.
                wake.abort();
                co_return;
            }
            last_sent = status.text;
        }

        bool closed = false;
        if (listens_for_activity(status, known_gap)) {
            // The index follows the order here: 0 tick, 1 activity, 2 gap, 3 received. Activity
            // needs no handling, as the next pass evaluates again. A false result from either
            // watched value ends the loop.
            auto waiting = interval.tick() || wake.join() || gap.changed() || received.changed();
            auto woke = co_await std::move(waiting);
            if (woke.index() == 0)
                interval.ticked();
            else if (woke.index() == 2)
                closed = !std::get<2>(woke);
            else if (woke.index() == 3)
                closed = !std::get<3>(woke);
        } else {
            // Without the wake the indices move down: 1 is the gap, 2 is received.
            auto waiting = interval.tick() || gap.changed() || received.changed();
            auto woke = co_await std::move(waiting);
            if (woke.index() == 0)
                interval.ticked();
            else if (woke.index() == 1)
                closed = !std::get<1>(woke);
            else
                closed = !std::get<2>(woke);
        }
        // Each pass arms a new wake, so the old one must not be left waiting.
        wake.abort();
        if (closed)
            break;
    }
    // The last message; a failed send changes nothing now.
    (void)on_status.send(std::string(kStatusDisconnected));
}

} // namespace nuvor_desktop::live
