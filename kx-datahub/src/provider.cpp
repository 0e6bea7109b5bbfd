/*
 * Holds what ProviderAdapter does on its own, built on the few calls a concrete adapter supplies,
 * such as search_symbols and fetch_bars. Features without a general answer yield an empty success,
 * except websocket_latency, which yields an error. The history calls form a chain:
 * history_observation asks fetch_observed_bars, which asks fetch_bars, and errors pass up
 * unchanged.
 */
#include "kx_datahub/provider.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_math/session.hpp"

#include <algorithm>

namespace kx_datahub {

const std::vector<kx_model::SymbolInfo>& ProviderAdapter::seed_symbols() const {
    // Static, because the caller receives a reference that has to outlive the call.
    static const std::vector<kx_model::SymbolInfo> none;
    return none;
}

// The catalog is a symbol search with a blank query and no market.
rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>> ProviderAdapter::fetch_catalog() {
    auto op = search_symbols(std::string(), std::nullopt);
    co_return co_await std::move(op);
}

rt::Task<HubResult<Duration>> ProviderAdapter::websocket_latency() {
    co_return hub_error(DataHubError::invalid_config("No WebSocket health endpoint"));
}

// Times a whole catalog fetch, so the figure covers the transfer of the list and not just a round
// trip. A failed fetch gives its error and no duration.
rt::Task<HubResult<Duration>> ProviderAdapter::connection_latency() {
    auto started = std::chrono::steady_clock::now();
    auto op = fetch_catalog();
    auto r = co_await std::move(op);
    if (!r) {
        co_return hub_error(std::move(r.error()));
    }
    co_return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
}

rt::Task<HubResult<std::optional<kx_model::DrawingBasisHistory>>>
ProviderAdapter::drawing_basis_history(kx_model::SymbolId) {
    co_return std::optional<kx_model::DrawingBasisHistory>();
}

std::optional<Duration> ProviderAdapter::retry_after() const {
    auto limiter = rate_limiter();
    return limiter ? limiter->retry_after() : std::nullopt;
}

std::optional<kx_model::SessionKind> ProviderAdapter::session_kind(const kx_model::SymbolId& symbol,
                                                                   std::int64_t time) const {
    return kx_math::classify_session(symbol.market(), time);
}

std::optional<SubHandle> ProviderAdapter::subscribe_tickers(std::vector<kx_model::SymbolId>,
                                                            QuoteSender sender) {
    // The sender is destroyed on return, so none is kept for a subscription that was not made.
    QuoteSender dropped = std::move(sender);
    return std::nullopt;
}

rt::Task<HubResult<std::vector<kx_model::Bar>>> bars_of(rt::Task<HubResult<ObservedBars>> observing) {
    auto observed = co_await std::move(observing);
    if (!observed)
        co_return hub_error(std::move(observed.error()));
    co_return std::move(observed->bars);
}

rt::Task<HubResult<ObservedBars>> ProviderAdapter::fetch_observed_bars(BarRequest request) {
    auto op = fetch_bars(std::move(request));
    auto r = co_await std::move(op);
    if (!r) {
        co_return hub_error(std::move(r.error()));
    }
    ObservedBars out;
    out.bars = std::move(*r);
    // Takes the latest time by scanning, so the bars may come in any order: 300, 100, 200 gives
    // 300. An empty list leaves observed_through unset.
    for (const auto& b : out.bars) {
        if (!out.observed_through || b.time > *out.observed_through) {
            out.observed_through = b.time;
        }
    }
    co_return out;
}

rt::Task<HubResult<ObservedHistory>> ProviderAdapter::history_observation(BarRequest request) {
    auto op = fetch_observed_bars(std::move(request));
    auto r = co_await std::move(op);
    if (!r) {
        co_return hub_error(std::move(r.error()));
    }
    ObservedHistory out;
    out.observed_through = r->observed_through;
    out.bars = std::move(r->bars);
    co_return out;
}

std::optional<std::string_view> ProviderAdapter::history_boundary(const kx_model::SymbolId& symbol,
                                                                  kx_model::Timeframe tf,
                                                                  std::int64_t before) const {
    auto reference = daily_reference(symbol);
    if (!reference) {
        return std::nullopt;
    }
    using K = kx_model::Timeframe::Kind;
    // A custom timeframe counts from 86,400,000 ms, one full day; 23 hours, 82,800,000 ms, does
    // not.
    bool daily_or_longer = tf.kind() == K::D1 || tf.kind() == K::W1 || tf.kind() == K::Mo1 ||
                           (tf.is_custom() && timeframe_length_ms(tf) > 86'399'999);
    if (!daily_or_longer) {
        return std::nullopt;
    }
    const auto& bars = daily_bars_of(*reference);
    // The first bar must be the oldest. If it lies at 1000, a request before 1000 has reached the
    // start, while one before 2000 still has that bar to load. An empty reference proves nothing,
    // so no boundary is reported.
    if (bars.empty() || bars.front().time < before) {
        return std::nullopt;
    }
    return history_boundary_start;
}

std::uint32_t ProviderAdapter::history_page_size(kx_model::Timeframe) const {
    // A capability of 0 still gives a page of 1, so a request never asks for zero bars.
    return std::max<std::uint32_t>(capabilities().max_bars_per_request, 1);
}

rt::Task<HubResult<std::vector<kx_model::CorporateAction>>>
ProviderAdapter::fetch_corporate_actions(kx_model::SymbolId) {
    co_return std::vector<kx_model::CorporateAction>();
}

rt::Task<HubResult<std::vector<kx_model::QuoteSnapshot>>>
ProviderAdapter::fetch_quote_snapshots(std::vector<kx_model::SymbolId>) {
    co_return std::vector<kx_model::QuoteSnapshot>();
}

} // namespace kx_datahub
