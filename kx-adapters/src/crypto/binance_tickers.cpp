// Binance spot 24-hour tickers: batches of 20 codes, a rejected batch split in halves until the
// rejected code stands alone, the quarantine of rejected codes, and the tickers as quote
// snapshots.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/binance_catalog.hpp"

#include "kx_model/decimal.hpp"
#include "kx_model/json_record.hpp"
#include "kx_model/text.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kx_model::json {
namespace binance_ticker_detail {
namespace b = kx_adapters::binance;
// Ties the JSON names to the record's fields. Symbol, last price and change are required; the
// members marked optional may be absent from a ticker.
inline constexpr Member<b::BinanceTicker24h> ticker_members[] = {
    field<&b::BinanceTicker24h::symbol>("symbol"),
    field<&b::BinanceTicker24h::last_price>("lastPrice"),
    field<&b::BinanceTicker24h::price_change_percent>("priceChangePercent"),
    field<&b::BinanceTicker24h::open_price>("openPrice").optional(),
    field<&b::BinanceTicker24h::open_time>("openTime").optional(),
    field<&b::BinanceTicker24h::close_time>("closeTime").optional(),
    field<&b::BinanceTicker24h::volume>("volume").optional(),
    field<&b::BinanceTicker24h::quote_volume>("quoteVolume").optional(),
};
inline constexpr RecordDesc<b::BinanceTicker24h> ticker_desc{"BinanceTicker24h", ticker_members, false};
} // namespace binance_ticker_detail
// Lets json::from_text read a list of tickers in fetch_ticker_24h_chunk. The specialization has to
// stand before that first use.
template <>
struct Codec<kx_adapters::binance::BinanceTicker24h>
    : RecordCodec<kx_adapters::binance::BinanceTicker24h, binance_ticker_detail::ticker_desc> {};
} // namespace kx_model::json

namespace kx_adapters::binance {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

namespace {

// Upper size of a first batch. Smaller batches arise only by halving one that was rejected.
constexpr std::size_t kBatch = 20;
constexpr std::string_view kTickerPath = "/api/v3/ticker/24hr";

// Unreadable, non-finite and negative volumes become empty instead of failing the ticker. Zero
// passes, since a pair without trades is a valid answer.
std::optional<double> valid_volume(std::string_view text) {
    const auto v = kx_model::read_decimal(text);
    if (v && std::isfinite(*v) && !(*v < 0.0))
        return v;
    return std::nullopt;
}

// An empty result means the ticker is left out; one bad ticker does not spoil the others of its
// batch.
std::optional<QuoteSnapshot> snapshot(const BinanceTicker24h& t,
                                      const std::unordered_map<std::string, SymbolId>& index) {
    // The keys of index are upper-cased codes, so the symbol of the reply goes through the same
    // conversion. A symbol that was not asked for is not found and drops out.
    const auto found = index.find(kx_model::unicode_upper(t.symbol));
    if (found == index.end())
        return std::nullopt;
    const auto last = kx_model::read_decimal(t.last_price);
    const auto change = kx_model::read_decimal(t.price_change_percent);
    // Last price and change are both required. Open price and volumes may be missing without
    // costing the quote.
    if (!last || !change || !std::isfinite(*last) || !std::isfinite(*change))
        return std::nullopt;
    // A quote at 0 or below is no price: it would fire a plan's stop-loss.
    if (!(*last > 0.0))
        return std::nullopt;
    const auto volume = valid_volume(t.volume);
    const auto open = t.open_price ? kx_model::read_decimal(*t.open_price) : std::nullopt;
    QuoteSnapshot q;
    // The open time is passed on only together with a readable open price, so a time never stands
    // without its price.
    q.facts =
        kx_model::QuoteFacts::crypto(open, open ? t.open_time : std::nullopt, std::nullopt, std::nullopt);
    q.facts.volume24h = kx_model::Volume24h{volume, valid_volume(t.quote_volume), std::nullopt};
    q.symbol = found->second;
    q.last = *last;
    q.change_pct = *change;
    q.volume = volume;
    // A close time of 0 or below is not taken over; ts then keeps its default.
    if (t.close_time > 0)
        q.ts = t.close_time;
    q.received_at = QuoteSnapshot::received_now();
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

} // namespace

// ---- quarantine ------------------------------------------------------------------------------

bool TickerQuarantine::holds(const std::string& code, std::int64_t now) const {
    // A code is held while its end lies after now: with an end of 5000 it is held at 4999 and free
    // at 5000. Expired entries are not removed here but in add().
    std::lock_guard lock(mu_);
    const auto found = until_.find(code);
    return found != until_.end() && found->second > now;
}

// Makes room before inserting once the map is full: expired entries go first, and if that frees
// nothing, the whole map is emptied. The cost of emptying is that codes still in quarantine can be
// requested and rejected once more.
void TickerQuarantine::add(const std::string& code, std::int64_t now, std::int64_t until) {
    std::lock_guard lock(mu_);
    if (until_.size() >= kMaxEntries) {
        std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
        if (until_.size() >= kMaxEntries)
            until_.clear();
    }
    // A code that is already present gets the new end.
    until_.insert_or_assign(code, until);
}

// Counts expired entries too, as long as add() has not purged them.
std::size_t TickerQuarantine::size() const {
    std::lock_guard lock(mu_);
    return until_.size();
}

// ---- requests --------------------------------------------------------------------------------

struct BinanceAdapter::TickerBatches {
    std::vector<BinanceTicker24h> tickers;
    // Codes that were refused when sent alone; a code from a larger rejected batch is not listed
    // until it has been isolated.
    std::vector<std::string> rejected;
};

// Has three outcomes: an error, an empty optional when the server rejects the batch, and the
// tickers. bisect_ticker_batches halves the batch only on the second, so a status that says
// nothing about the codes must stay an error.
rt::Task<HubResult<std::optional<std::vector<BinanceTicker24h>>>>
BinanceAdapter::fetch_ticker_24h_chunk(std::vector<std::string> codes) const {
    auto req = api_.get(kTickerPath);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    // The codes travel as the text of one JSON array inside a single query parameter, so the
    // writer does the quoting.
    json::Writer w;
    w.begin_array();
    for (const auto& c : codes)
        w.string(c);
    w.end_array();
    req->query("symbols", w.text());
    auto send = api_.send(std::move(*req));
    auto reply = co_await std::move(send);
    if (!reply)
        co_return kx_datahub::hub_error(user_api::request_error(reply.error()));
    // The order of the tests matters: 400, 418 and 429 lie outside 200 to 299 and would otherwise
    // end up as plain network errors.
    const int status = reply->status;
    if (status == 400)
        co_return std::nullopt; // a code of the batch is rejected; the body is not read
    if (status == 418 || status == 429)
        co_return kx_datahub::hub_error(DataHubError::rate_limited(std::string(kProviderId)));
    if (status < 200 || status > 299)
        co_return kx_datahub::hub_error(DataHubError::network(
            fmt::format("Market API returned HTTP {} {}", status, http::reason_phrase(status))));
    auto tickers = json::from_text<std::vector<BinanceTicker24h>>(reply->body);
    if (!tickers)
        co_return kx_datahub::hub_error(UserMarketApi::parse_error(tickers.error()));
    co_return std::move(*tickers);
}

// Works through a stack of batches, one request at a time. A rejected batch goes back as two
// halves, so a bad code among 20 is narrowed down over batches of 10, 5, 2 or 3 until it stands
// alone, while its neighbours still get their tickers.
rt::Task<HubResult<BinanceAdapter::TickerBatches>>
BinanceAdapter::bisect_ticker_batches(std::vector<std::string> codes) const {
    // The last batch is sent next: the batches go on the stack in reverse.
    std::vector<std::vector<std::string>> stack;
    for (std::size_t end = codes.size(); end > 0;) {
        // Start of the last batch, rounded down to a multiple of kBatch: 45 codes give 40, then
        // 20, then 0. The -1 makes an end of 40 yield 20 and not 40, which would be an empty batch
        // that never moves end.
        const std::size_t last_start = (end - 1) / kBatch * kBatch;
        stack.emplace_back(codes.begin() + static_cast<std::ptrdiff_t>(last_start),
                           codes.begin() + static_cast<std::ptrdiff_t>(end));
        end = last_start;
    }
    TickerBatches out;
    while (!stack.empty()) {
        std::vector<std::string> batch = std::move(stack.back());
        stack.pop_back();
        if (batch.empty())
            continue;
        // The batch is passed as a copy, because it is needed again below if it is rejected.
        auto fetch = fetch_ticker_24h_chunk(batch);
        auto got = co_await std::move(fetch);
        // Any real error ends the run, and the tickers collected so far are discarded.
        if (!got)
            co_return kx_datahub::hub_error(std::move(got.error()));
        if (*got) {
            for (auto& t : **got)
                out.tickers.push_back(std::move(t));
        } else if (batch.size() == 1) {
            out.rejected.push_back(std::move(batch.front()));
        } else {
            // The batch has at least two codes here, so both halves are non-empty and smaller than
            // the whole, and the splitting comes to an end. Five codes split into 2 and 3.
            const auto half = static_cast<std::ptrdiff_t>(batch.size() / 2);
            // The second half goes on the stack first, so the first half is sent next and the
            // codes keep their order.
            stack.emplace_back(batch.begin() + half, batch.end());
            stack.emplace_back(batch.begin(), batch.begin() + half);
        }
    }
    co_return out;
}

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
BinanceAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    // One time serves both the quarantine test and the start of new quarantines.
    const std::int64_t call_time = now_ms();
    std::unordered_map<std::string, SymbolId> index;
    std::vector<std::string> codes;
    for (const auto& s : symbols) {
        std::string code = kx_model::unicode_upper(kx_model::trim_unicode_space(s.code()));
        // One bad code would get its whole batch rejected, so invalid and quarantined codes are
        // left out beforehand. Of symbols with the same code the first stays, and later ones get
        // no snapshot of their own.
        if (!valid_spot_code(code) || quarantine_->holds(code, call_time) || index.contains(code))
            continue;
        // The map copies the code here; the next line moves it away, so the two lines cannot be
        // swapped.
        index.emplace(code, s);
        codes.push_back(std::move(code));
    }
    if (codes.empty())
        co_return std::vector<QuoteSnapshot>{};
    auto run = bisect_ticker_batches(std::move(codes));
    auto batches = co_await std::move(run);
    if (!batches)
        co_return kx_datahub::hub_error(std::move(batches.error()));
    // The term runs from the start of the call, not from the moment of the rejection.
    const std::int64_t until = call_time + options_.ticker_quarantine.count();
    // Reached only after a run without errors. If a later batch fails, codes rejected before it
    // are not quarantined and will be sent again.
    for (const auto& code : batches->rejected)
        quarantine_->add(code, call_time, until);
    std::vector<QuoteSnapshot> out;
    // The result follows the tickers received, not the symbols passed in, and can be shorter;
    // callers match by q.symbol.
    for (const auto& t : batches->tickers)
        if (auto q = snapshot(t, index))
            out.push_back(std::move(*q));
    co_return out;
}

} // namespace kx_adapters::binance
