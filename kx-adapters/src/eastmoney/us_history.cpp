// The kline history of the US adapter: one request per secid, the fallback over the candidate
// secids with the one that answered remembered, the observed history with its daily-link
// verification and the resampling into the requested timeframe.

#include "kx_adapters/eastmoney/us_adapter.hpp"

#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/eastmoney/us_klines.hpp"

#include "kx_datahub/aggregator.hpp"

#include <algorithm>

namespace kx_adapters::eastmoney_us {

using kx_datahub::BarRequest;
using kx_datahub::HubResult;
using kx_datahub::ObservedBars;
using kx_model::Bar;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;
namespace em = kx_adapters::eastmoney;
using eastmoney_cn::kMaxKlines;

// Minute bars of one trading day in New York: the extra of a request with an end bound.
constexpr std::uint32_t kDayMinutes = 390;

// Has three outcomes: an error, an empty optional when the secid has no rows, and the parsed bars.
// The fallback relies on the difference, as it goes on only after the second.
rt::Task<HubResult<std::optional<std::vector<Bar>>>>
EastMoneyUsAdapter::fetch_klines_for_secid(std::string secid, std::string end, std::uint32_t limit,
                                           std::uint32_t klt) const {
    // Keeps the count between 1 and kMaxKlines: 0 becomes 1, and a larger request is cut without
    // an error.
    const std::uint32_t lmt = limit == 0 ? 1 : std::min(limit, kMaxKlines);
    auto req = kline_api_.get(eastmoney_cn::kline_path(secid, klt, 0, end, lmt));
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto reading = kline_api_.read_json<em::EmUsKlineResp>(std::move(*req));
    auto doc = co_await std::move(reading);
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    // Each level is tested before the next is read; a missing object, a missing list and an empty
    // list all mean "no rows".
    if (!doc->data || !doc->data->klines || doc->data->klines->empty())
        co_return std::optional<std::vector<Bar>>{};
    auto bars = parse_em_us_klines(*doc->data->klines, klt);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    co_return std::optional(std::move(*bars));
}

rt::Task<HubResult<SecidKlines>> EastMoneyUsAdapter::fetch_klines_with_fallback(SymbolId symbol,
                                                                                std::string end,
                                                                                std::uint32_t limit,
                                                                                std::uint32_t klt) const {
    std::vector<std::string> candidates = candidate_secids(symbol);
    // The remembered secid goes first and is erased from its old place so that it is not asked
    // twice: with 107 remembered, the order 105, 106, 107 becomes 107, 105, 106. One taken from
    // the search may not be in the list at all, and then there are four to try.
    if (auto known = remembered_->find(symbol)) {
        std::erase(candidates, *known);
        candidates.insert(candidates.begin(), std::move(*known));
    }
    for (std::string& secid : candidates) {
        auto fetching = fetch_klines_for_secid(secid, end, limit, klt);
        auto bars = co_await std::move(fetching);
        // An error ends the whole attempt. Only a reply without rows moves on to the next
        // candidate, so a network failure is not mistaken for a wrong secid.
        if (!bars)
            co_return kx_datahub::hub_error(std::move(bars.error()));
        if (!*bars)
            continue;
        // Must come before the next line, which moves secid away.
        remember_secid(symbol, secid);
        co_return SecidKlines{std::move(secid), std::move(**bars)};
    }
    // No candidate had rows: a success with no secid and no bars, which makes observed_bars skip
    // the verification.
    co_return SecidKlines{};
}

// Maps the timeframe, works out the end and size of the request, fetches with the fallback,
// verifies the bars against the secid that answered, and finally shapes them to the request. Both
// public fetch methods go through here.
rt::Task<HubResult<ObservedBars>> EastMoneyUsAdapter::observed_bars(BarRequest q) const {
    const auto mapped = map_timeframe(q.timeframe);
    if (!mapped)
        co_return kx_datahub::hub_error(mapped.error());
    const auto [klt, resample] = *mapped;
    std::string end(eastmoney_cn::kNewestEnd);
    if (q.to_ms)
        end = eastmoney_cn::history_end_date(q.timeframe, klt, *q.to_ms, clock_->now_utc_ms(),
                                             kx_model::Market::Us);
    // The size depends on resampling and on whether an end is given, so more bars may be asked for
    // than q.limit; shape_history gets the limit itself.
    const std::uint32_t size = eastmoney_cn::history_request_size(q.timeframe, klt, resample, q.limit,
                                                                  q.to_ms.has_value(), kDayMinutes);

    auto fetching = fetch_klines_with_fallback(q.symbol, std::move(end), size, klt);
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return kx_datahub::hub_error(std::move(fetched.error()));
    std::vector<Bar> bars = std::move(fetched->bars);
    if (fetched->secid) {
        // Klines of the secid that answered; a reply without rows is no bars.
        em::KlineFetch more =
            [this, secid = *fetched->secid](std::string end, std::uint32_t limit,
                                            std::uint32_t period) -> rt::Task<HubResult<std::vector<Bar>>> {
            // Asks the secid that already answered, not the fallback, so that the rows compared
            // come from one listing.
            auto fetching = fetch_klines_for_secid(secid, std::move(end), limit, period);
            auto got = co_await std::move(fetching);
            if (!got)
                co_return kx_datahub::hub_error(std::move(got.error()));
            co_return got->value_or(std::vector<Bar>{});
        };
        // Receives the daily-link cache that copies of this adapter share. The lambda holds a raw
        // this, which is valid because the task is awaited right here.
        auto verifying =
            em::verify_fetched_bars(daily_links_, q.symbol, bars, klt, q.timeframe == Timeframe::D1,
                                    kx_model::Market::Us, std::move(more));
        co_await std::move(verifying);
    }

    // The newest bar the provider sent, before merging and trimming.
    const std::optional<std::int64_t> observed =
        bars.empty() ? std::nullopt : std::optional(bars.back().time);
    // The observed time was read before this step because the call moves bars away and may trim
    // the newest one.
    bars = eastmoney_cn::shape_history(
        std::move(bars), eastmoney_cn::HistoryShape{q.timeframe, klt, resample, kx_model::Market::Us,
                                                    observed, q.from_ms, q.to_ms, q.limit});
    co_return ObservedBars{std::move(bars), observed};
}

rt::Task<HubResult<ObservedBars>> EastMoneyUsAdapter::fetch_observed_bars(BarRequest request) {
    return observed_bars(std::move(request));
}

rt::Task<HubResult<std::vector<Bar>>> EastMoneyUsAdapter::fetch_bars(BarRequest request) {
    // Runs the same history as fetch_observed_bars and passes on the bars without the observed
    // time.
    return kx_datahub::bars_of(observed_bars(std::move(request)));
}

} // namespace kx_adapters::eastmoney_us
