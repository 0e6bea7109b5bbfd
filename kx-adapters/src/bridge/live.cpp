// Live bars of the bridge: "/bars" polled every two seconds.

#include "kx_adapters/bridge/adapter.hpp"

#include "kx_adapters/polled_bars.hpp"

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::bridge {

namespace rt = kx_datahub::rt;

rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
LocalhostBridgeAdapter::subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                  kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // The poller's copy shares the budget, the client and the settings with this adapter.
    auto copy = std::make_shared<LocalhostBridgeAdapter>(Private{}, cache_id_, limiter_, client_, config_,
                                                         market_, clock_);
    co_return subscribe_polled_bars(ex, std::move(copy), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                    kPollInterval, clock_);
}

} // namespace kx_adapters::bridge
