/*
 * Turns the body text of chart, quote and spark replies into typed records; each reader is
 * independent and returns the result of json::from_text unchanged.
 */
#include "kx_adapters/yahoo/records.hpp"

namespace kx_adapters::yahoo {

namespace json = kx_model::json;

json::Result<YahooChartResponse> read_chart(std::string_view body) {
    return json::from_text<YahooChartResponse>(body);
}

json::Result<YahooQuotes> read_quotes(std::string_view body) {
    return json::from_text<YahooQuotes>(body);
}

json::Result<YahooSparkResponse> read_spark(std::string_view body) {
    return json::from_text<YahooSparkResponse>(body);
}

// This form is keyed by ticker, unlike the list of series that read_spark yields.
json::Result<YahooSparkMap> read_custom_spark(std::string_view body) {
    return json::from_text<YahooSparkMap>(body);
}

} // namespace kx_adapters::yahoo
