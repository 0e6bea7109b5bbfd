// The drawing basis history of the China adapter: the provider's unadjusted, back-adjusted and
// forward-adjusted daily series, page by page from the newest day back.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/drawing_history.hpp"

#include <algorithm>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
namespace rt = kx_datahub::rt;

rt::Task<HubResult<std::optional<kx_model::DrawingBasisHistory>>>
EastMoneyCnAdapter::drawing_basis_history(kx_model::SymbolId symbol) {
    const auto unverifiable = [] {
        return kx_datahub::hub_error(DataHubError::parse(std::string(kDrawingHistoryMessage)));
    };
    const std::string secid = secid_for(symbol);
    std::string end(kNewestEnd);
    std::vector<ReferenceDay> days; // newest first while collecting
    std::uint32_t precision = 2;
    for (;;) {
        // The basis of each series is named here, so a pinned copy's own basis plays no part.
        auto page_op = klines_joined({KlineQuery{secid, kKltDay, 0, end, kMaxKlines},
                                      KlineQuery{secid, kKltDay, 2, end, kMaxKlines},
                                      KlineQuery{secid, kKltDay, 1, end, kMaxKlines}});
        auto page = co_await std::move(page_op);
        if (!page)
            co_return kx_datahub::hub_error(std::move(page.error()));
        const auto& raw = (*page)[0].bars;
        const auto& hfq = (*page)[1].bars;
        const auto& qfq = (*page)[2].bars;
        if (raw.size() != hfq.size() || raw.size() != qfq.size())
            co_return unverifiable();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i].time != hfq[i].time || raw[i].time != qfq[i].time)
                co_return unverifiable();
        }
        for (std::size_t i = raw.size(); i-- > 0;)
            days.push_back(ReferenceDay{raw[i], hfq[i], qfq[i]});
        precision = (*page)[0].decimals;
        if (raw.size() < kMaxKlines)
            break;
        std::string next = utc_ms_to_shanghai_yyyymmdd(raw.front().time - kDayMs);
        // A page that does not move back would repeat itself for ever.
        if (!(next < end))
            co_return unverifiable();
        end = std::move(next);
    }
    std::reverse(days.begin(), days.end());
    auto history = build_drawing_history(days, precision);
    if (!history)
        co_return kx_datahub::hub_error(std::move(history.error()));
    co_return std::optional(std::move(*history));
}

} // namespace kx_adapters::eastmoney_cn
