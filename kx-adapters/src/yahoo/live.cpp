// The Yahoo adapter's live operations: bars from the price stream and polls on the public
// endpoint (plain polling elsewhere), and streamed quotes; overnight prices are kept for the
// later history loads on the way through.
#include "kx_adapters/polled_bars.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace kx_adapters::yahoo {

namespace rt = kx_datahub::rt;
using kx_datahub::HubResult;
using kx_datahub::SubHandle;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Ticks of the stream on their way to the hybrid engine; overnight ones are recorded.
rt::Task<void> relay_ticks(std::shared_ptr<YahooUsAdapter> adapter, SymbolId symbol,
                           rt::Receiver<LivePriceTick> in, rt::Sender<LivePriceTick> out) {
    // Ends when the stream's channel is finished or the engine has dropped its receiver.
    for (;;) {
        auto next = in.recv();
        auto tick = co_await std::move(next);
        if (!tick)
            co_return;
        // Either the tick's own session label or its time is enough to count as overnight.
        // Recording comes before the send, so the price is kept even if the engine is already
        // gone.
        if (tick->session == SessionKind::Overnight || us_overnight_window(tick->time))
            adapter->record_overnight_tick(symbol, tick->time, tick->price, tick->size);
        auto send = out.send(*tick);
        if (!co_await std::move(send))
            co_return;
    }
}

// Ends with the stop or the relay; the stream's handle goes with it.
rt::Task<void> run_tick_relay(SubHandle stream, rt::OneShotReceiver<rt::Unit> stop,
                              std::shared_ptr<YahooUsAdapter> adapter, SymbolId symbol,
                              rt::Receiver<LivePriceTick> in, rt::Sender<LivePriceTick> out) {
    {
        // Whichever side finishes first cancels the other, so a stop also interrupts a relay
        // waiting on a channel.
        auto race =
            stop.recv() || relay_ticks(std::move(adapter), std::move(symbol), std::move(in), std::move(out));
        co_await std::move(race);
    }
    // Moved into a local so that the stream's handle is released as the body ends, after the race
    // is over and nothing reads from the stream any more.
    SubHandle ended = std::move(stream);
}

// Passes quotes on in the order received and marks the activity of the outer handle, until either
// end of the relay is gone.
rt::Task<void> relay_quotes(std::shared_ptr<YahooUsAdapter> adapter, rt::Receiver<QuoteSnapshot> in,
                            kx_datahub::QuoteSender out, std::shared_ptr<kx_datahub::FeedActivity> activity) {
    for (;;) {
        auto next = in.recv();
        auto q = co_await std::move(next);
        if (!q)
            co_return;
        activity->transport_received();
        // A quote without a time can't be placed in the history, so it is only forwarded. The size
        // is given as zero, and recording must come before the quote is moved into the send.
        if (q->facts.session == SessionKind::Overnight && q->ts)
            adapter->record_overnight_tick(q->symbol, *q->ts, q->last, 0.0);
        auto send = out.send(std::move(*q));
        if (!co_await std::move(send))
            co_return;
    }
}

// The same ownership as run_tick_relay: the upstream handle is held for as long as quotes are
// relayed and released after the race.
rt::Task<void> run_quote_relay(SubHandle stream, rt::OneShotReceiver<rt::Unit> stop,
                               std::shared_ptr<YahooUsAdapter> adapter, rt::Receiver<QuoteSnapshot> in,
                               kx_datahub::QuoteSender out,
                               std::shared_ptr<kx_datahub::FeedActivity> activity) {
    {
        auto race = stop.recv() ||
                    relay_quotes(std::move(adapter), std::move(in), std::move(out), std::move(activity));
        co_await std::move(race);
    }
    SubHandle ended = std::move(stream);
}

// Bounds the quotes waiting between the stream and the relay.
constexpr std::size_t kQuoteRelayCapacity = 256;

} // namespace

// Puts the relay between the tick source and the hybrid engine. Each stage owns the handle of the
// one before it: the engine's feed holds the relay's handle, and the relay holds the stream's, so
// ending the subscription winds down the whole chain.
HubResult<SubHandle> subscribe_relayed_us_bars(const rt::Executor& ex,
                                               std::shared_ptr<kx_datahub::ProviderAdapter> adapter,
                                               std::shared_ptr<YahooUsAdapter> overnight, SymbolId symbol,
                                               kx_model::Timeframe tf, kx_datahub::EventSender sender,
                                               RelayedTicks source,
                                               std::shared_ptr<const kx_datahub::Clock> clock) {
    // A second channel is needed because the relay reads source.ticks itself and the engine reads
    // only what the relay forwards.
    auto [out_tx, out_rx] = rt::channel<LivePriceTick>(kTickCapacity);
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    SubHandle relay(std::move(stop_tx), clock);
    // The symbol is copied here, not moved, because the engine still needs it below.
    rt::spawn_detached(ex, run_tick_relay(std::move(source.stream), std::move(stop_rx), std::move(overnight),
                                          symbol, std::move(source.ticks), std::move(out_tx)));
    // A refused timeframe drops the relay's handle with the feed, which ends the stream too.
    HybridFeed feed{std::move(out_rx), std::move(relay), source.fast, source.slow};
    return subscribe_hybrid_us_bars(ex, std::move(adapter), std::move(symbol), tf, std::move(sender),
                                    std::move(feed), std::move(clock));
}

// Shared by the bar and quote subscriptions, so both connect with the same endpoint, timings and
// clock.
YahooStreamTarget YahooUsAdapter::stream_target() const {
    return YahooStreamTarget{endpoints_.stream, endpoints_.stream_ca_file, endpoints_.timings, clock_, {},
                             future_ticks_};
}

// A coroutine so that it can take the executor of its caller; the relay and engine are spawned
// there and outlive this call.
rt::Task<HubResult<SubHandle>> YahooUsAdapter::subscribe(SymbolId symbol, kx_model::Timeframe tf,
                                                         kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    const auto& timings = endpoints_.timings;
    // Without the public endpoint there is no price stream to merge, so bars come from polling
    // alone.
    if (!uses_public_endpoint())
        co_return subscribe_polled_bars(ex, clone(), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                        timings.polled, clock_);

    // The symbol is still needed for the bars, so it is moved only in the call below.
    auto [ticks, stream] = spawn_yahoo_price_ticks(ex, stream_target(), symbol);
    // The first clone answers the engine's history polls and session questions; the second takes
    // the overnight ticks from the relay.
    co_return subscribe_relayed_us_bars(
        ex, clone(), clone(), std::move(symbol), tf, std::move(sender),
        RelayedTicks{std::move(ticks), std::move(stream), timings.fast_poll, timings.slow_poll}, clock_);
}

std::optional<SubHandle> YahooUsAdapter::subscribe_tickers_on(const rt::Executor& ex,
                                                              std::vector<SymbolId> symbols,
                                                              kx_datahub::QuoteSender sender) const {
    if (!uses_public_endpoint()) {
        // Takes the sender over so that it is destroyed on return, when no stream will ever feed
        // it.
        kx_datahub::QuoteSender dropped = std::move(sender);
        return std::nullopt;
    }
    // Quotes pass through this inner channel first, so the relay can record overnight prices
    // before the caller's sender gets them.
    auto [in_tx, in_rx] = rt::channel<QuoteSnapshot>(kQuoteRelayCapacity);
    auto stream = subscribe_yahoo_tickers(ex, stream_target(), symbols, std::move(in_tx));
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    // The caller holds this handle, not the stream's. Its activity is given to the relay, so
    // traffic on the inner stream shows up on the handle the caller can see.
    SubHandle outer(std::move(stop_tx), clock_);
    rt::spawn_detached(ex, run_quote_relay(std::move(stream), std::move(stop_rx), clone(), std::move(in_rx),
                                           std::move(sender), outer.activity()));
    return outer;
}

std::optional<SubHandle> YahooUsAdapter::subscribe_tickers(std::vector<SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) {
    // The callback captures symbols by reference and moves them out, so it must run before this
    // method returns and can supply them only once.
    return start_ticker_stream(endpoints_.ticker_executor, uses_public_endpoint(), std::move(sender),
                               [&](const rt::Executor& ex, kx_datahub::QuoteSender s) {
                                   return subscribe_tickers_on(ex, std::move(symbols), std::move(s));
                               });
}

} // namespace kx_adapters::yahoo
