#pragma once
// What the venues answer: the OKX and Bitget envelope, a row of a ticker list and the Binance
// futures exchange information, whose contracts are read row by row into their catalog fields.

#include "kx_model/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx_adapters::exchange_rest {

// The envelope of the OKX and Bitget answers: "code" and "msg" texts, "data" absent or null
// when there is no payload.
template <class T>
struct Envelope {
    std::string code;
    std::string msg;
    std::optional<T> data;
};

// One row of an OKX or Bitget ticker list. Each field but "ts" is read from its first key or
// its alias ("symbol"/"instId", "lastPr"/"last", "open"/"open24h", "sodUtc0"/"openUtc",
// "baseVolume"/"vol24h", "quoteVolume"/"volCcy24h"); a row naming one field twice fails.
struct Ticker {
    std::optional<std::string> sod_utc0;
    std::string symbol;
    std::string last;
    std::string open;
    std::optional<std::string> base_volume;
    std::optional<std::string> quote_volume;
    std::string ts;
};

// The catalog fields of one Binance futures contract that trades, as read from its row; none
// for a row that breaks a rule.
struct ContractFields {
    std::string code;
    std::string base;
    std::string quote;
    std::string kind;
    double tick = 0.0;
    std::uint8_t precision = 0;
};
std::optional<ContractFields> contract_fields(const kx_model::json::Value& row);

struct ContractRow {
    std::optional<ContractFields> fields;
};

// The Binance futures exchange information: its "symbols" rows.
struct ExchangeInfo {
    std::vector<ContractRow> symbols;
};

} // namespace kx_adapters::exchange_rest
