// The hybrid live-bar engine: REST polls give the bars, ticks move the forming bar between
// polls.
#include "kx_adapters/yahoo/live.hpp"

#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/live_aggregator.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kx_adapters::yahoo {

namespace rt = kx_datahub::rt;
using kx_datahub::Clock;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::SessionKind;
using kx_model::Timeframe;

namespace {

// Floor for the bucket step: it keeps the divisor in snap_to_grid above zero, and shorter
// timeframes are bucketed by the minute.
constexpr std::int64_t kMinStepMs = 60'000;
constexpr std::uint32_t kPollBars = 3;

// Decides two things for ticks: such bars take only regular-session prices, and their buckets come
// from equity_bucket instead of a step grid.
bool daily_or_longer(Timeframe tf) {
    switch (tf.kind()) {
    case Timeframe::Kind::D1:
    case Timeframe::Kind::W1:
    case Timeframe::Kind::Mo1:
        return true;
    case Timeframe::Kind::Custom:
        return tf.duration_ms() >= kDayMs; // saturates when too large to compute
    default:
        return false;
    }
}

// `t` moved back onto the grid of step `e` anchored at `anchor` (at or before `t`).
std::int64_t snap_to_grid(std::int64_t t, std::int64_t anchor, std::int64_t e) {
    // The remainder is negative when t lies before the anchor, so one step is added to still round
    // down. With t = 50, anchor = 120 and e = 60, r is -10, becomes 50, and the result is 0, a
    // grid point two steps before the anchor.
    const std::int64_t r = (t - anchor) % e;
    return t - (r < 0 ? r + e : r);
}

// The larger (smaller) of the values that are numbers; NaN only when all are.
double max_of(std::initializer_list<double> vs) {
    // NaN stands for "nothing found yet", and since comparisons with NaN are false it needs its
    // own test. The values NaN, 5, 3 give 5.
    double out = std::numeric_limits<double>::quiet_NaN();
    for (double v : vs)
        if (!std::isnan(v) && (std::isnan(out) || v > out))
            out = v;
    return out;
}
double min_of(std::initializer_list<double> vs) {
    double out = std::numeric_limits<double>::quiet_NaN();
    for (double v : vs)
        if (!std::isnan(v) && (std::isnan(out) || v < out))
            out = v;
    return out;
}

// The state of one subscription. Ticks and polls both change it, but loop() awaits one handler at
// a time, so on_tick and poll never interleave and need no lock.
struct Engine {
    std::shared_ptr<kx_datahub::ProviderAdapter> adapter;
    kx_model::SymbolId symbol;
    Timeframe tf;
    kx_datahub::EventSender sender;
    HybridFeed feed;
    std::shared_ptr<kx_datahub::FeedActivity> activity;
    std::shared_ptr<const Clock> clock;

    kx_datahub::CandleTail tail;
    // None lasts until a poll brings the first bar. Open means current is still forming; Closed
    // means a poll found it complete, so ticks of its bucket are ignored and only a later bucket
    // starts a new bar.
    enum class State { None, Open, Closed } state = State::None;
    Bar current{};
    // The newest bar as the poll gave it, before ticks are merged in, so the next poll can tell
    // whether the source has moved.
    std::optional<Bar> last_polled;
    struct LastTick {
        std::int64_t bucket = 0;
        Clock::Instant at{};
    };
    std::optional<LastTick> last_tick;
    std::int64_t newest_tick = std::numeric_limits<std::int64_t>::min();
    // A deadline on the steady clock, kept across ticks so that a busy tick stream can't push the
    // next poll back.
    Clock::Instant next_poll{};
    std::chrono::nanoseconds interval{};

    InternalMarketEvent updated() const { return InternalMarketEvent::BarUpdated{symbol, tf, current}; }
    InternalMarketEvent closed() const { return InternalMarketEvent::BarClosed{symbol, tf, current}; }

    rt::Task<bool> emit(InternalMarketEvent e) {
        auto op = sender.send(std::move(e));
        co_return co_await std::move(op);
    }

    // Folds one tick into the forming bar; false once the receiver is gone.
    rt::Task<bool> on_tick(LivePriceTick t) {
        // A bad price is skipped with true, because false would end the whole loop.
        if (!std::isfinite(t.price) || t.price <= 0.0)
            co_return true;
        // Extended-hours prices must not stretch the high or low of a daily or longer bar.
        if (daily_or_longer(tf) && t.session != SessionKind::Regular)
            co_return true;
        const std::int64_t bucket = align_us_tick_bucket(*adapter, symbol, tf, t.time);
        activity->transport_received();
        // An unusable size counts as zero volume; the price still moves the bar.
        const double size = std::isfinite(t.size) && t.size > 0.0 ? t.size : 0.0;
        if (state == State::None)
            co_return true; // ticks never make the first bar
        bool unchanged = false;
        if (bucket == current.time && state == State::Open) {
            const Bar before = current;
            current.high = std::max(current.high, t.price);
            current.low = std::min(current.low, t.price);
            current.close = t.price;
            current.volume += size;
            unchanged = !std::isnan(current.open) && current.high == before.high &&
                        current.low == before.low && current.close == before.close &&
                        current.volume == before.volume;
        } else if (bucket > current.time) {
            // The close must go out before current is overwritten, since closed() sends whatever
            // current holds.
            if (state == State::Open) {
                if (!co_await emit(closed()))
                    co_return false;
            }
            // The new bar starts flat at the tick's price. Buckets skipped without a tick get no
            // filler bar.
            current = Bar{bucket, t.price, t.price, t.price, t.price, size};
            state = State::Open;
        } else {
            co_return true; // an earlier bucket, or a bucket already closed
        }
        last_tick = LastTick{bucket, clock->now_steady()};
        // A newer tick that leaves the bar as it was is still market activity, so it is noted
        // here. The test must run before newest_tick is raised, or it could never succeed.
        if (unchanged && t.time > newest_tick)
            activity->market_received(clock->now_utc_ms());
        newest_tick = std::max(newest_tick, t.time);
        co_return co_await emit(updated());
    }

    rt::Task<bool> emit_all(std::vector<InternalMarketEvent> events) {
        for (auto& e : events)
            if (!co_await emit(std::move(e)))
                co_return false;
        co_return true;
    }

    rt::Task<bool> poll() {
        const std::int64_t now = clock->now_utc_ms();
        const auto kind = adapter->session_kind(symbol, now);
        // Overnight and closed hours both fall to the slow interval.
        const bool trading =
            kind == SessionKind::Pre || kind == SessionKind::Regular || kind == SessionKind::Post;
        interval = trading ? feed.fast : feed.slow;
        // Set before the request, so the interval runs from the start of the poll and a failed
        // poll also waits for it instead of retrying at once.
        next_poll = clock->now_steady() + interval;
        kx_datahub::BarRequest request{
            .symbol = symbol, .timeframe = tf, .limit = kPollBars, .from_ms = {}, .to_ms = now};
        auto op = adapter->history_observation(std::move(request));
        auto reply = co_await std::move(op);
        if (!reply || reply->bars.empty()) {
            // GCC 12 may evaluate a co_await inside a short-circuit: kept as statements.
            if (state != State::None)
                co_return true;
            // Reached only while no bar is held. Once there is one, a failed or empty poll passes
            // silently and ticks carry the bar on.
            co_return co_await emit(InternalMarketEvent::StreamInterrupted{});
        }
        activity->transport_received();

        const auto& flags = reply->complete_flags;
        const std::int64_t newest = reply->bars.back().time;
        std::vector<Bar> bars;
        bars.reserve(reply->bars.size());
        for (const Bar& b : reply->bars) {
            auto f = flags.find(b.time);
            // Older bars flagged incomplete are left out, but the newest is kept whatever its
            // flag, so bars is never empty below. With bars 10, 11 and 12, where 11 and 12 are
            // flagged false, 10 and 12 remain.
            if (b.time == newest || f == flags.end() || f->second)
                bars.push_back(b);
        }
        bool is_closed = false;
        if (auto f = flags.find(newest); f != flags.end()) {
            is_closed = f->second;
        } else {
            // Without a flag, the bar is closed only if the reply's data reaches its close time;
            // if either time is unknown it stays open.
            const auto close = adapter->candle_close_time(symbol, tf, newest);
            is_closed = close && reply->observed_through && *reply->observed_through >= *close;
        }

        // Copied before the merge below changes bars.back().
        const Bar polled = bars.back();
        // Ticks have already opened a later bar, so current and state must stay as they are, or
        // the bar would jump back in time.
        if (state == State::Open && current.time > polled.time) {
            // The REST source lags behind the ticks: only the tail's news goes out.
            last_polled = polled;
            co_return co_await emit_all(tail.observe(symbol, tf, bars, is_closed));
        }
        const bool same = last_polled && *last_polled == polled;
        // The tick's close wins if the source repeats its previous bar or the tick is younger than
        // one interval. With a 10 s interval, a tick 4 s old keeps its close; one 15 s old gives
        // way unless the polled bar is unchanged.
        const bool recent = last_tick && last_tick->bucket == polled.time &&
                            (same || clock->now_steady() - last_tick->at < interval);
        last_polled = polled;
        // Only an open bar of the same bucket is merged. A closed polled bar replaces the ticks'
        // version entirely.
        if (state == State::Open && current.time == polled.time && !is_closed) {
            const double close = recent && std::isfinite(current.close) ? current.close : polled.close;
            Bar& merged = bars.back();
            merged.close = close;
            // Including the close keeps it within the high and low. Polled high 101, current high
            // 102 and close 101.5 give 102.
            merged.high = max_of({polled.high, current.high, close});
            merged.low = min_of({polled.low, current.low, close});
            // The larger volume, not the sum, because both sides count the same bar: 5000 polled
            // and 4200 held give 5000.
            merged.volume = max_of({polled.volume, current.volume});
        }
        current = bars.back();
        state = is_closed ? State::Closed : State::Open;
        auto events = tail.observe(symbol, tf, bars, is_closed);
        // When the tail reports nothing, the bar is sent anyway. This relies on current having
        // been replaced above.
        if (events.empty())
            events.push_back(is_closed ? closed() : updated());
        co_return co_await emit_all(std::move(events));
    }

    rt::Task<void> loop() {
        using namespace boost::asio::experimental::awaitable_operators;
        next_poll = clock->now_steady();
        bool ticks_open = true;
        for (;;) {
            // Worked out anew on each pass: with a poll due in 10 s, a tick after 4 s leaves 6 s.
            // An overdue poll gives zero, not a negative wait.
            const auto wait = std::max(next_poll - clock->now_steady(), Clock::Instant::duration::zero());
            if (ticks_open) {
                auto race = feed.ticks.recv() || clock->sleep_for(wait);
                auto got = co_await std::move(race);
                if (got.index() == 0) {
                    auto tick = std::get<0>(std::move(got));
                    if (!tick) {
                        // A finished channel would win every race at once and spin the loop, so
                        // later passes only sleep.
                        ticks_open = false; // polling goes on without ticks
                        continue;
                    }
                    if (!co_await on_tick(*tick))
                        co_return;
                    continue;
                }
            } else {
                auto nap = clock->sleep_for(wait);
                co_await std::move(nap);
            }
            if (!co_await poll())
                co_return;
        }
    }
};

// Owns the engine by value, so its state lives as long as the coroutine. It ends with a stop or
// when loop() finds the receiver gone.
rt::Task<void> run(Engine e, rt::OneShotReceiver<rt::Unit> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    {
        auto race = stop.recv() || e.loop();
        co_await std::move(race);
    }
    // The tick source goes first.
    e.feed.producer.reset();
}

} // namespace

// Picks the grid anchor in order: an observed session containing t, the overnight window, the
// trading open, then the epoch. The anchor matters: for hourly bars opening at 13:30, a tick at
// 14:10 belongs to 13:30, not 14:00.
std::int64_t align_us_tick_bucket(const kx_datahub::ProviderAdapter& adapter,
                                  const kx_model::SymbolId& symbol, Timeframe tf, std::int64_t t) {
    if (daily_or_longer(tf))
        return kx_datahub::equity_bucket(t, tf, kx_model::Market::Us);
    const std::int64_t e = std::max(tf.duration_ms(), kMinStepMs);
    if (auto calendar = adapter.observed_sessions(symbol, kx_datahub::saturating_add(t, -kDayMs),
                                                  kx_datahub::saturating_add(t, kDayMs))) {
        // upper_bound finds the first session starting after t, so the one before it is the only
        // candidate. With sessions 100-200 and 300-400, t = 250 steps back to the first, is past
        // its end, and falls through.
        auto it = calendar->upper_bound(t);
        if (it != calendar->begin()) {
            --it;
            if (t < it->second.first)
                return snap_to_grid(t, it->first, e);
        }
    }
    if (auto window = us_overnight_window(t); window && t < window->second)
        return snap_to_grid(t, window->first, e);
    if (auto open = kx_datahub::us_trading_open(t); open && t >= *open)
        return snap_to_grid(t, *open, e);
    return snap_to_grid(t, 0, e);
}

kx_datahub::HubResult<kx_datahub::SubHandle>
subscribe_hybrid_us_bars(const rt::Executor& ex, std::shared_ptr<kx_datahub::ProviderAdapter> adapter,
                         kx_model::SymbolId symbol, Timeframe tf, kx_datahub::EventSender sender,
                         HybridFeed feed, std::shared_ptr<const Clock> clock) {
    if (auto ok = adapter->validate_timeframe(tf); !ok)
        return kx_datahub::hub_error(std::move(ok.error()));
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    // The handle is built first because the engine needs its activity, and it copies the clock
    // that is moved into the engine below.
    kx_datahub::SubHandle handle(std::move(stop_tx), clock);
    Engine e{std::move(adapter), std::move(symbol), tf, std::move(sender), std::move(feed),
             handle.activity(),  std::move(clock),  {}};
    rt::spawn_detached(ex, run(std::move(e), std::move(stop_rx)));
    return handle;
}

} // namespace kx_adapters::yahoo
