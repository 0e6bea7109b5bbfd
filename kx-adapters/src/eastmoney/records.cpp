/*
 * Maps the JSON replies of Eastmoney onto C++ records through constant tables. Each record has a
 * member array, which pairs a field with its JSON key and says whether the key may be missing, and
 * a descriptor that joins the array to the record's name. The macro near the end makes a codec
 * from every descriptor, and the list after it runs from inner records to the replies that hold
 * them. The US records have tables of their own because they differ from the others in which
 * members are optional.
 */
#include "kx_adapters/eastmoney/records.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model::json {

namespace {
namespace em = kx_adapters::eastmoney;

// A member that must be present but may be null.
template <class T>
constexpr Member<T> present(Member<T> m) {
    // The member arrives by value, so the flag is set on a copy; being constexpr, the call can
    // stand inside the constant tables below.
    m.required = true;
    return m;
}

// Neither key is demanded, so an object without rows still decodes and the reader has to test
// klines before use.
constexpr Member<em::EmKlineData> kline_data_members[] = {
    field<&em::EmKlineData::klines>("klines").optional(),
    field<&em::EmKlineData::decimal>("decimal").optional(),
};
constexpr RecordDesc<em::EmKlineData> kline_data_desc{"EmKlineData", kline_data_members};

constexpr Member<em::EmKlineResponse> kline_response_members[] = {
    field<&em::EmKlineResponse::data>("data").optional(),
};
constexpr RecordDesc<em::EmKlineResponse> kline_response_desc{"EmKlineResponse", kline_response_members};

constexpr Member<em::EmSuggestItem> suggest_item_members[] = {
    field<&em::EmSuggestItem::code>("Code").optional(),
    field<&em::EmSuggestItem::name>("Name").optional(),
    field<&em::EmSuggestItem::mkt_num>("MktNum").optional(),
    field<&em::EmSuggestItem::classify>("Classify").optional(),
    field<&em::EmSuggestItem::security_type_name>("SecurityTypeName").optional(),
};
constexpr RecordDesc<em::EmSuggestItem> suggest_item_desc{"EmSuggestItem", suggest_item_members};

// Data goes through present() and Status through optional(): a table without the Data key is
// refused, while a missing Status is not.
constexpr Member<em::EmSuggestTable> suggest_table_members[] = {
    present(field<&em::EmSuggestTable::data>("Data")),
    field<&em::EmSuggestTable::status>("Status").optional(),
};
constexpr RecordDesc<em::EmSuggestTable> suggest_table_desc{"EmSuggestTable", suggest_table_members};

// The table carries no optional mark here, unlike the same key in us_search_resp_members; a reply
// without it does not decode as EmSuggestResponse.
constexpr Member<em::EmSuggestResponse> suggest_response_members[] = {
    field<&em::EmSuggestResponse::table>("QuotationCodeTable"),
};
constexpr RecordDesc<em::EmSuggestResponse> suggest_response_desc{"EmSuggestResponse",
                                                                  suggest_response_members};

// All seven members are optional, so a row may lack even f12 or f13; the US row further down
// demands these two.
constexpr Member<em::EmQuoteRow> quote_row_members[] = {
    field<&em::EmQuoteRow::f18>("f18").optional(), field<&em::EmQuoteRow::f124>("f124").optional(),
    field<&em::EmQuoteRow::f12>("f12").optional(), field<&em::EmQuoteRow::f13>("f13").optional(),
    field<&em::EmQuoteRow::f2>("f2").optional(),   field<&em::EmQuoteRow::f3>("f3").optional(),
    field<&em::EmQuoteRow::f5>("f5").optional(),
};
constexpr RecordDesc<em::EmQuoteRow> quote_row_desc{"EmQuoteRow", quote_row_members};

constexpr Member<em::EmQuoteListData> quote_data_members[] = {
    field<&em::EmQuoteListData::diff>("diff").optional(),
};
constexpr RecordDesc<em::EmQuoteListData> quote_data_desc{"EmQuoteListData", quote_data_members};

constexpr Member<em::EmQuoteListResponse> quote_response_members[] = {
    field<&em::EmQuoteListResponse::data>("data").optional(),
};
constexpr RecordDesc<em::EmQuoteListResponse> quote_response_desc{"EmQuoteListResponse",
                                                                  quote_response_members};
// fetch_klines_for_secid tests data, then klines, then whether the list is empty. Keeping both
// levels optional lets a secid without rows end as "no bars" instead of a decode error, which
// would stop the fallback over the other secids.
constexpr Member<em::EmUsKlineData> us_kline_data_members[] = {
    field<&em::EmUsKlineData::klines>("klines").optional(),
};
constexpr RecordDesc<em::EmUsKlineData> us_kline_data_desc{"EmUsKlineData", us_kline_data_members};

constexpr Member<em::EmUsKlineResp> us_kline_resp_members[] = {
    field<&em::EmUsKlineResp::data>("data").optional(),
};
constexpr RecordDesc<em::EmUsKlineResp> us_kline_resp_desc{"EmUsKlineResp", us_kline_resp_members};

// Code, Name and MktNum have no optional mark because the search reads them without a test.
// QuoteID may be missing: the search then joins the other two, so number 105 and code AAPL give
// 105.AAPL.
constexpr Member<em::EmUsSearchItem> us_search_item_members[] = {
    field<&em::EmUsSearchItem::code>("Code"),
    field<&em::EmUsSearchItem::name>("Name"),
    field<&em::EmUsSearchItem::mkt_num>("MktNum"),
    field<&em::EmUsSearchItem::quote_id>("QuoteID").optional(),
};
constexpr RecordDesc<em::EmUsSearchItem> us_search_item_desc{"EmUsSearchItem", us_search_item_members};

constexpr Member<em::EmUsSearchTable> us_search_table_members[] = {
    field<&em::EmUsSearchTable::data>("Data").optional(),
};
constexpr RecordDesc<em::EmUsSearchTable> us_search_table_desc{"EmUsSearchTable", us_search_table_members};

// Both the table and its Data are optional; the search checks the two in turn and returns just the
// seed matches when either is absent.
constexpr Member<em::EmUsSearchResp> us_search_resp_members[] = {
    field<&em::EmUsSearchResp::table>("QuotationCodeTable").optional(),
};
constexpr RecordDesc<em::EmUsSearchResp> us_search_resp_desc{"EmUsSearchResp", us_search_resp_members};

constexpr Member<em::EmUsQuoteRow> us_quote_row_members[] = {
    field<&em::EmUsQuoteRow::f12>("f12"),
    field<&em::EmUsQuoteRow::f13>("f13"),
    field<&em::EmUsQuoteRow::f2>("f2").optional(),
    field<&em::EmUsQuoteRow::f3>("f3").optional(),
    field<&em::EmUsQuoteRow::f5>("f5").optional(),
    field<&em::EmUsQuoteRow::f18>("f18").optional(),
    field<&em::EmUsQuoteRow::f124>("f124").optional(),
};
constexpr RecordDesc<em::EmUsQuoteRow> us_quote_row_desc{"EmUsQuoteRow", us_quote_row_members};

constexpr Member<em::EmUsQuoteData> us_quote_data_members[] = {
    field<&em::EmUsQuoteData::diff>("diff").optional(),
};
constexpr RecordDesc<em::EmUsQuoteData> us_quote_data_desc{"EmUsQuoteData", us_quote_data_members};

constexpr Member<em::EmUsQuoteResp> us_quote_resp_members[] = {
    field<&em::EmUsQuoteResp::data>("data").optional(),
};
constexpr RecordDesc<em::EmUsQuoteResp> us_quote_resp_desc{"EmUsQuoteResp", us_quote_resp_members};
} // namespace

// T is the bare record name, since the macro adds em:: itself. The descriptor is a template
// argument and so must be a constant expression. The explicit instantiation emits the
// DeclaredCodec members in this translation unit; a record left off the list gets neither a
// definition nor an instantiation here.
#define KX_EM_DEFINE(T, desc)                                                                                \
    template <>                                                                                              \
    struct Definition<em::T> : RecordCodec<em::T, desc> {};                                                  \
    template struct DeclaredCodec<em::T>;
// Inner records stand before the ones that contain them: a specialisation has to be declared
// before anything instantiates it implicitly. A new record needs its line above its container's.
KX_EM_DEFINE(EmKlineData, kline_data_desc)
KX_EM_DEFINE(EmKlineResponse, kline_response_desc)
KX_EM_DEFINE(EmSuggestItem, suggest_item_desc)
KX_EM_DEFINE(EmSuggestTable, suggest_table_desc)
KX_EM_DEFINE(EmSuggestResponse, suggest_response_desc)
KX_EM_DEFINE(EmQuoteRow, quote_row_desc)
KX_EM_DEFINE(EmQuoteListData, quote_data_desc)
KX_EM_DEFINE(EmQuoteListResponse, quote_response_desc)
KX_EM_DEFINE(EmUsKlineData, us_kline_data_desc)
KX_EM_DEFINE(EmUsKlineResp, us_kline_resp_desc)
KX_EM_DEFINE(EmUsSearchItem, us_search_item_desc)
KX_EM_DEFINE(EmUsSearchTable, us_search_table_desc)
KX_EM_DEFINE(EmUsSearchResp, us_search_resp_desc)
KX_EM_DEFINE(EmUsQuoteRow, us_quote_row_desc)
KX_EM_DEFINE(EmUsQuoteData, us_quote_data_desc)
KX_EM_DEFINE(EmUsQuoteResp, us_quote_resp_desc)
#undef KX_EM_DEFINE

} // namespace kx_model::json
