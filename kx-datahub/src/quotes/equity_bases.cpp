// The bases of a US equity quote, taken from the daily bars of the provider's daily reference:
// the regular price, the day's base (the previous close) and the extended session's base, each
// daily price in the basis of the later of its two days.

#include <algorithm>
#include <cmath>

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/hub/quote_facts.hpp"
#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

using kx_model::Bar;
using kx_model::QuoteBasis;
using kx_model::SessionKind;

} // namespace

void QuoteService::add_equity_bases(const ProviderAdapter& adapter, kx_model::QuoteSnapshot& quote) {
    const kx_model::Market market = quote.symbol.market();
    if (market != kx_model::Market::Us || !adapter.traits().uses_daily_reference || !quote.ts)
        return;
    auto found = history_.daily_reference(adapter, quote.symbol);
    if (!found || !*found)
        return;
    const DailyReference& reference = **found;
    const std::vector<Bar>& days = reference.bars();
    const kx_model::Timeframe day = kx_model::Timeframe::D1;

    const std::int64_t quote_day = equity_bucket(*quote.ts, day, market);
    const auto first_not_before = std::lower_bound(days.begin(), days.end(), quote_day,
                                                   [](const Bar& b, std::int64_t t) { return b.time < t; });
    const std::size_t i = static_cast<std::size_t>(first_not_before - days.begin());
    if (i == 0)
        return;
    const Bar& prev = days[i - 1];
    const Bar* today = i < days.size() && days[i].time == quote_day ? &days[i] : nullptr;
    const Bar* pprev = i >= 2 ? &days[i - 2] : nullptr;

    kx_model::QuoteFacts& facts = quote.facts;
    bool consistent = true;
    if (facts.regular && facts.regular->time)
        consistent = equity_bucket(*facts.regular->time, day, market) == prev.time;
    else if (facts.regular)
        consistent = std::abs(prev.close - facts.regular->price) <= 0.002 * facts.regular->price + 0.02;

    const auto close_time = [&](const Bar& bar) {
        return adapter.candle_close_time(quote.symbol, day, bar.time);
    };
    // The earlier day's close in the later day's price basis, timed at the earlier day's close.
    const auto basis = [&](const Bar& earlier, const Bar& later) {
        const std::vector<Bar> pair =
            reference.adjusted({earlier, later}, day, market, kx_model::AdjustmentMode::Qfq);
        return QuoteBasis::make(pair.front().close, close_time(earlier));
    };
    // The raw close of a day, as the regular price.
    const auto raw_close = [&](const Bar& bar) { return QuoteBasis{bar.close, close_time(bar)}; };

    const std::optional<SessionKind> session = facts.session;
    if (session == SessionKind::Pre) {
        if (today) {
            if (auto extended = basis(prev, *today))
                facts.extended_base = extended;
        }
        if (consistent) {
            if (!facts.regular)
                facts.regular = raw_close(prev);
            if (pprev)
                facts.day_base = basis(*pprev, prev);
        }
    } else if (today) {
        facts.day_base = basis(prev, *today);
        const bool closed_or_after = session == SessionKind::Overnight ||
                                     session == SessionKind::LunchBreak || session == SessionKind::Post;
        if (closed_or_after && !facts.regular)
            facts.regular = raw_close(*today);
        if (session == SessionKind::Overnight || session == SessionKind::Post)
            facts.extended_base = facts.regular;
    } else if ((session == SessionKind::Overnight || session == SessionKind::LunchBreak) && consistent) {
        if (!facts.regular)
            facts.regular = raw_close(prev);
        if (session == SessionKind::Overnight && !facts.extended_base)
            facts.extended_base = facts.regular;
        if (pprev)
            facts.day_base = basis(*pprev, prev);
    }
    if (!quote.change_pct)
        quote_facts::recompute_equity_change_pct(quote);
}

} // namespace kx_datahub
