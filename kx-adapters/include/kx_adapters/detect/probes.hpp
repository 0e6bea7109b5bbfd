#pragma once
// The fixed probe requests of endpoint detection and how their answers are recognised: one list
// of probes per market, the local bridge's symbol-list probe, the derivative venue probes of the
// crypto market, the keyed US quote and trade checks, and the decision over all results.

#include "kx_adapters/crypto/exchange_rest/venue.hpp"

#include "kx_model/json_value.hpp"
#include "kx_model/symbol.hpp"

#include <span>
#include <string_view>

#include <tl/expected.hpp>

namespace kx_adapters::detect {

// Why nothing was recognised: the only failures detection ever reports.
namespace outcome {
inline constexpr std::string_view kInvalidAddress = "invalid-address";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kAccessDenied = "access-denied";
inline constexpr std::string_view kRateLimited = "rate-limited";
inline constexpr std::string_view kUnsupportedFormat = "unsupported-format";
} // namespace outcome

// What one probe found: the id of the provider it recognised, or an outcome code.
struct ProbeResult {
    std::string_view text;
    bool recognised = false;

    static ProbeResult provider(std::string_view id) { return {id, true}; }
    static ProbeResult outcome(std::string_view code) { return {code, false}; }
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

using Check = bool (*)(const kx_model::json::Value&);

// One request aimed at one known provider: the path (with its query) appended to the base URL,
// and the check its JSON answer must pass.
struct Probe {
    std::string_view provider_id;
    std::string_view path;
    Check check;
};

// The probes of a market, in the order that decides between several recognitions.
std::span<const Probe> market_probes(kx_model::Market market);

// The local bridge's symbol list, asked for one market without a query text.
struct BridgeProbe {
    std::string_view provider_id; // "bridge-us"
    std::string_view path;        // "/symbols"
    std::string_view market;      // the value of the "market" query parameter
};
BridgeProbe bridge_probe(kx_model::Market market);

// A derivative venue's catalog: the venue's own catalog request, and the top-level member of the
// answer that holds the instrument list.
struct VenueProbe {
    exchange_rest::Venue venue;
    std::string_view list_member;
};
// The seven derivative venues in probing order.
std::span<const VenueProbe> venue_probes();
std::string_view venue_provider_id(const VenueProbe& probe);

// The checks of the market probes.
bool kline_answer(const kx_model::json::Value& answer);   // Eastmoney daily kline
bool suggest_answer(const kx_model::json::Value& answer); // Eastmoney suggest
bool chart_answer(const kx_model::json::Value& answer);   // Yahoo chart
bool search_answer(const kx_model::json::Value& answer);  // Yahoo search
bool binance_answer(const kx_model::json::Value& answer); // Binance spot exchange info
bool okx_answer(const kx_model::json::Value& answer);     // OKX instruments
bool bitget_answer(const kx_model::json::Value& answer);  // Bitget spot symbols

// A bridge symbol list: an array in which some element reads as a symbol entry of `market` on
// the exchange "BRIDGE" (elements that do not read are passed over).
bool bridge_symbols(const kx_model::json::Value& answer, kx_model::Market market);
// A venue catalog whose list member holds at least one row the venue accepts as an instrument.
bool venue_catalog(const VenueProbe& probe, const kx_model::json::Value& answer);
// A Finnhub quote: top-level "c" a finite number above 0.
bool finnhub_quote(const kx_model::json::Value& answer);
// An Alpaca latest trade: "/trade/p" a number.
bool alpaca_trade(const kx_model::json::Value& answer);

// The result of a common probe's HTTP status other than 200.
std::string_view common_status_outcome(int status);
// The result of a keyed US probe's HTTP status other than 200.
std::string_view keyed_status_outcome(int status);

// The first recognised provider in list order; else the most telling outcome code: access
// denied, then rate limited, then unreachable, then unsupported format (also for no results).
tl::expected<std::string_view, std::string_view> decide(std::span<const ProbeResult> results);

} // namespace kx_adapters::detect
