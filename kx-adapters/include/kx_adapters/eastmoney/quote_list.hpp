#pragma once
// The Eastmoney quote list: quotes of many secids in batches of 30, shared by the China and the
// US adapters, which differ only in the points of `QuoteListSide`.

#include "kx_adapters/user_api.hpp"

#include "kx_datahub/error.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/json.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_adapters::eastmoney {

inline constexpr std::size_t kQuoteBatch = 30;

// One reply row as both sides read it.
struct QuoteRow {
    std::string code;                 // f12
    std::int64_t market = 0;          // f13
    kx_model::json::Value last;       // f2
    kx_model::json::Value change_pct; // f3
    kx_model::json::Value volume;     // f5
    kx_model::json::Value day_base;   // f18
    kx_model::json::Value time;       // f124, whole seconds
};

// The rows of one reply; none when `data` or `diff` is absent or null.
using QuoteRowDecoder =
    kx_model::json::Result<std::optional<std::vector<QuoteRow>>> (*)(std::string_view body);

// The rows of a China reply (f12 and f13 may be missing) and of a US reply (both required).
kx_model::json::Result<std::optional<std::vector<QuoteRow>>> decode_cn_quote_rows(std::string_view body);
kx_model::json::Result<std::optional<std::vector<QuoteRow>>> decode_us_quote_rows(std::string_view body);

struct QuoteListSide {
    QuoteRowDecoder decode = nullptr;
    // The row key upper-cases the ASCII letters of f12.
    bool upper_case_code = false;
    // A negative finite f5 is still a volume.
    bool keep_negative_volume = true;
    // f5 (finite, not below 0) is also the facts' day lots.
    bool day_lots = true;
    // The facts' regular basis is the last price at the quote time.
    bool regular_basis = false;
    // The market counts as closed unless the US regular session is open.
    bool closed_outside_us_session = false;
};

// Snapshots of the (symbol, secid) pairs, batch after batch on `api`; the first failing batch
// ends the call with its error and drops the snapshots of the batches before it.
kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
fetch_quote_list(UserMarketApi api, std::vector<std::pair<kx_model::SymbolId, std::string>> symbols,
                 QuoteListSide side);

// The snapshot of one accepted row (f2 a finite number above 0), else none.
std::optional<kx_model::QuoteSnapshot> quote_snapshot_of(const QuoteRow& row,
                                                         const kx_model::SymbolId& symbol,
                                                         const QuoteListSide& side, std::int64_t now_utc_ms);

} // namespace kx_adapters::eastmoney
