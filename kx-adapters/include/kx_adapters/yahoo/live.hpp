#pragma once
// Live US prices and bars: the Yahoo price stream, the ticks it feeds to the hybrid engine,
// and the hybrid engine itself, which polls REST history and folds ticks into the forming
// bar between polls. The engine serves any US adapter through the provider contract.

#include "kx_adapters/ws.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/executor.hpp"

#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx_adapters::ws {
struct StreamTiming;
}

namespace kx_adapters::yahoo {

class YahooUsAdapter;

// One price for the hybrid engine.
struct LivePriceTick {
    double price = 0.0;
    std::int64_t time = 0; // UTC ms
    double size = 0.0;     // 0 when the source has none
    kx_model::SessionKind session = kx_model::SessionKind::Regular;
};

inline constexpr std::size_t kTickCapacity = 128;
// Pricing frames are a few hundred bytes; anything above this is a read error.
inline constexpr std::size_t kMaxPricingFrameBytes = 64u << 10;

// The pace of the price stream and of the live bars. Tests scale them down.
struct YahooLiveTimings {
    std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
    std::chrono::nanoseconds heartbeat = std::chrono::seconds(20);
    // A heartbeat that finds more whole seconds than this since the last frame reconnects.
    std::chrono::seconds silence_limit{54};
    // Reconnect waits: the first, doubled after each wait up to the ceiling; back to the
    // first on every connect.
    std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
    // Hybrid polls while the market trades, and otherwise.
    std::chrono::nanoseconds fast_poll = std::chrono::seconds(3);
    std::chrono::nanoseconds slow_poll = std::chrono::seconds(15);
    // Plain polling on an endpoint that does not stream.
    std::chrono::nanoseconds polled = std::chrono::seconds(3);
};

// The reconnecting stream loop's pace for these timings: exact waits, the first one again on
// every connect, a failed subscription sent again at once on a new connection.
ws::StreamTiming us_stream_timing(const YahooLiveTimings& timings);

// Where and how the price stream connects.
struct YahooStreamTarget {
    std::string url;
    // Trust this CA bundle instead of the system's (tests); the peer is always verified.
    std::optional<std::string> ca_file;
    YahooLiveTimings timings;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
    // Tests: wraps each connection as it opens (see StreamVenue::wrap).
    proxy::WsStreamWrap wrap;
    // Counts the prices dropped for a time further ahead of `clock` than a live tick can be.
    std::shared_ptr<std::atomic<std::uint64_t>> future_ticks =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The subscription frame {"subscribe":[...]}, written by the JSON writer.
std::string yahoo_subscribe_frame(const std::vector<std::string>& tickers);

// Starts the price stream for `symbols` on `ex` and returns at once; each accepted pricing
// message becomes a snapshot on `sender`, and one dated beyond a live tick is dropped before
// anything sees it. Dropping the handle stops the stream.
kx_datahub::SubHandle subscribe_yahoo_tickers(const kx_datahub::rt::Executor& ex,
                                              const YahooStreamTarget& target,
                                              const std::vector<kx_model::SymbolId>& symbols,
                                              kx_datahub::QuoteSender sender);

// The price stream of one symbol as ticks (size 0; the quote's session, REGULAR without one).
std::pair<kx_datahub::rt::Receiver<LivePriceTick>, kx_datahub::SubHandle>
spawn_yahoo_price_ticks(const kx_datahub::rt::Executor& ex, const YahooStreamTarget& target,
                        kx_model::SymbolId symbol);

// The start of the bar of `tf` that holds a tick at `t`: the observed trading period, else the
// overnight window, else the regular open anchors the grid; daily and longer frames use the
// equity bucket.
std::int64_t align_us_tick_bucket(const kx_datahub::ProviderAdapter& adapter,
                                  const kx_model::SymbolId& symbol, kx_model::Timeframe tf, std::int64_t t);

struct HybridFeed {
    kx_datahub::rt::Receiver<LivePriceTick> ticks;
    // Keeps the tick source running; dropped when the engine ends.
    std::optional<kx_datahub::SubHandle> producer;
    std::chrono::nanoseconds fast{};
    std::chrono::nanoseconds slow{};
};

// Live bars of one series from REST polls (fast while PRE, REGULAR or POST trade, slow
// otherwise) with ticks folded into the forming bar in between. Fails with the adapter's
// timeframe error before anything starts.
kx_datahub::HubResult<kx_datahub::SubHandle>
subscribe_hybrid_us_bars(const kx_datahub::rt::Executor& ex,
                         std::shared_ptr<kx_datahub::ProviderAdapter> adapter, kx_model::SymbolId symbol,
                         kx_model::Timeframe tf, kx_datahub::EventSender sender, HybridFeed feed,
                         std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

// A US price stream's ticks on their way to the hybrid engine, and its poll intervals.
struct RelayedTicks {
    kx_datahub::rt::Receiver<LivePriceTick> ticks;
    // The stream's handle; released when the relay ends.
    kx_datahub::SubHandle stream;
    std::chrono::nanoseconds fast{};
    std::chrono::nanoseconds slow{};
};

// Live bars of `adapter` from the hybrid engine fed by the ticks of `source`; on the way every
// tick of the overnight session or inside an overnight window is kept by `overnight` for its
// history loads. Fails with the adapter's timeframe error before anything starts, which stops
// the stream too; releasing the handle ends the engine, the relay and the stream in turn.
kx_datahub::HubResult<kx_datahub::SubHandle>
subscribe_relayed_us_bars(const kx_datahub::rt::Executor& ex,
                          std::shared_ptr<kx_datahub::ProviderAdapter> adapter,
                          std::shared_ptr<YahooUsAdapter> overnight, kx_model::SymbolId symbol,
                          kx_model::Timeframe tf, kx_datahub::EventSender sender, RelayedTicks source,
                          std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

} // namespace kx_adapters::yahoo
