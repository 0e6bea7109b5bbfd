#pragma once
// Daily links of the Eastmoney adapters: two consecutive daily bars that are not adjacent
// weekdays (a holiday, a suspension) count as linked once the provider's weekly volumes prove,
// week by week, that no trading day is missing between them. The China and the US adapter run
// the same procedure in their market's time zone and calendar.

#include "kx_datahub/error.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_adapters::eastmoney {

// The daily bucket starts (09:30 local) of two consecutive daily bars, earlier first.
using DailyLink = std::pair<std::int64_t, std::int64_t>;

// The verified links of each symbol, shared by an adapter and the copies it makes. Links are
// only added. The lock is held for one lookup or one batch of insertions, never across a request.
class DailyLinkCache {
public:
    bool contains(const kx_model::SymbolId& symbol, std::int64_t earlier, std::int64_t later) const;
    bool holds_all(const kx_model::SymbolId& symbol, std::span<const DailyLink> links) const;
    void add(const kx_model::SymbolId& symbol, const std::set<DailyLink>& links);

private:
    mutable std::mutex mu_;
    std::unordered_map<kx_model::SymbolId, std::set<DailyLink>> links_;
};

// The links of neighbouring bars (time order) whose local dates have a weekday between them;
// bars at most one day apart never form one.
std::vector<DailyLink> weekday_gaps(std::span<const kx_model::Bar> bars, kx_model::Market market);

// The gaps that the weekly bars prove: from the first to the last week of a gap, a week with
// daily bars has a weekly volume above 0 within 0.5 of their sum, and a week without daily bars
// has no weekly bar either.
std::set<DailyLink> matching_daily_links(std::span<const kx_model::Bar> daily,
                                         std::span<const kx_model::Bar> weekly,
                                         std::span<const DailyLink> gaps, kx_model::Market market);

// Klines of the secid the history came from: the newest `limit` bars of period code `klt` up to
// the end date (YYYYMMDD, local), oldest first; none at all is an empty list.
using KlineFetch = std::function<kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>(
    std::string end, std::uint32_t limit, std::uint32_t klt)>;

// Proves what it can of the gaps of the daily bars with one weekly request and adds it to the
// cache. Never fails: a failed request leaves the gaps unproven. Nothing is asked when every gap
// is already known.
kx_datahub::rt::Task<void> verify_daily_links(std::shared_ptr<DailyLinkCache> cache,
                                              kx_model::SymbolId symbol, std::vector<kx_model::Bar> daily,
                                              kx_model::Market market, KlineFetch fetch);

// What an observed-history fetch proves once its main request has succeeded: the gaps of a daily
// chart's bars; the gaps of intraday bars that the cache does not hold yet, through one request
// for the daily bars over them (its failure leaves them unproven); nothing for other charts.
// `bars` must outlive the returned task, which is awaited at once.
kx_datahub::rt::Task<void> verify_fetched_bars(std::shared_ptr<DailyLinkCache> cache,
                                               kx_model::SymbolId symbol,
                                               const std::vector<kx_model::Bar>& bars, std::uint32_t klt,
                                               bool daily, kx_model::Market market, KlineFetch fetch);

// The local calendar date of an instant in the market's zone as YYYYMMDD.
std::string local_yyyymmdd(kx_model::Market market, std::int64_t utc_ms);

} // namespace kx_adapters::eastmoney
