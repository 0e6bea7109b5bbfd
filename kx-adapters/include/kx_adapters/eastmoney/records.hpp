#pragma once
// The replies of the Eastmoney kline, suggest and quote-list services as the China and the US
// adapters read them. Keys a record does not list are skipped; a listed key given twice fails the
// whole reply. Member tables are in declaration order, which is also the order of the
// positional (array) form. The codecs are compiled once, in records.cpp.

#include "kx_model/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx_adapters::eastmoney {

// ---- kline ------------------------------------------------------------------------------

struct EmKlineData {
    std::vector<std::string> klines; // absent: empty; null: a decoding error
    std::optional<std::uint32_t> decimal;
};

struct EmKlineResponse {
    std::optional<EmKlineData> data;
};

// ---- suggest ----------------------------------------------------------------------------

struct EmSuggestItem {
    std::string code; // absent: empty
    std::string name; // absent: empty
    std::optional<std::string> mkt_num;
    std::optional<std::string> classify;
    std::optional<std::string> security_type_name;
};

struct EmSuggestTable {
    std::optional<std::vector<EmSuggestItem>> data; // required; null: no rows
    std::optional<std::int32_t> status;
};

struct EmSuggestResponse {
    EmSuggestTable table;
};

// ---- quote list -------------------------------------------------------------------------

// A China quote row. The value fields hold whatever JSON was sent (null when absent); only a
// number counts as a value.
struct EmQuoteRow {
    kx_model::json::Value f18;
    kx_model::json::Value f124;
    std::string f12;      // absent: empty
    std::int32_t f13 = 0; // absent: 0
    kx_model::json::Value f2;
    kx_model::json::Value f3;
    kx_model::json::Value f5;
};

struct EmQuoteListData {
    std::optional<std::vector<EmQuoteRow>> diff;
};

struct EmQuoteListResponse {
    std::optional<EmQuoteListData> data;
};

// ---- US records -------------------------------------------------------------------------

struct EmUsKlineData {
    std::optional<std::vector<std::string>> klines; // absent or null: no rows
};

struct EmUsKlineResp {
    std::optional<EmUsKlineData> data;
};

struct EmUsSearchItem {
    std::string code;    // required
    std::string name;    // required
    std::string mkt_num; // required
    std::optional<std::string> quote_id;
};

struct EmUsSearchTable {
    std::optional<std::vector<EmUsSearchItem>> data;
};

struct EmUsSearchResp {
    std::optional<EmUsSearchTable> table;
};

// A US quote row: f12 and f13 are required, the value fields hold whatever JSON was sent.
struct EmUsQuoteRow {
    std::string f12;
    std::int64_t f13 = 0;
    kx_model::json::Value f2;
    kx_model::json::Value f3;
    kx_model::json::Value f5;
    kx_model::json::Value f18;
    kx_model::json::Value f124;
};

struct EmUsQuoteData {
    std::optional<std::vector<EmUsQuoteRow>> diff;
};

struct EmUsQuoteResp {
    std::optional<EmUsQuoteData> data;
};

} // namespace kx_adapters::eastmoney

namespace kx_model::json {
#define KX_EM_DECLARE(T)                                                                                     \
    template <>                                                                                              \
    struct Codec<kx_adapters::eastmoney::T> : DeclaredCodec<kx_adapters::eastmoney::T> {};                   \
    extern template struct DeclaredCodec<kx_adapters::eastmoney::T>;
KX_EM_DECLARE(EmKlineData)
KX_EM_DECLARE(EmKlineResponse)
KX_EM_DECLARE(EmSuggestItem)
KX_EM_DECLARE(EmSuggestTable)
KX_EM_DECLARE(EmSuggestResponse)
KX_EM_DECLARE(EmQuoteRow)
KX_EM_DECLARE(EmQuoteListData)
KX_EM_DECLARE(EmQuoteListResponse)
KX_EM_DECLARE(EmUsKlineData)
KX_EM_DECLARE(EmUsKlineResp)
KX_EM_DECLARE(EmUsSearchItem)
KX_EM_DECLARE(EmUsSearchTable)
KX_EM_DECLARE(EmUsSearchResp)
KX_EM_DECLARE(EmUsQuoteRow)
KX_EM_DECLARE(EmUsQuoteData)
KX_EM_DECLARE(EmUsQuoteResp)
#undef KX_EM_DECLARE
} // namespace kx_model::json
