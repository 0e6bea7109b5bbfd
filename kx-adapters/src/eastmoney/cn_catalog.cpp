/*
 * Keeps a fixed table of well-known SSE and SZSE symbols and turns it into symbol infos that share
 * one market description. The description holds the zone, tick and sessions of the Chinese market;
 * the search puts the same one on rows it gets from the suggest service. Nothing is cached here,
 * so each call builds fresh values.
 */
#include "kx_adapters/eastmoney/cn_catalog.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kx_adapters::eastmoney_cn {

namespace {

struct SeedRow {
    std::string_view exchange;
    std::string_view code;
    std::string_view name;
};

// 000001 appears twice: the Ping An Bank share on SZSE and the Shanghai composite index on SSE.
constexpr std::array<SeedRow, 30> kCnSeeds{{
    {"SSE", "600519", "贵州茅台"},   {"SZSE", "300750", "宁德时代"}, {"SZSE", "002594", "比亚迪"},
    {"SSE", "601318", "中国平安"},   {"SSE", "600036", "招商银行"},  {"SZSE", "000858", "五粮液"},
    {"SSE", "688981", "中芯国际"},   {"SSE", "688256", "寒武纪"},    {"SSE", "601138", "工业富联"},
    {"SSE", "600900", "长江电力"},   {"SSE", "601899", "紫金矿业"},  {"SZSE", "300059", "东方财富"},
    {"SSE", "601398", "工商银行"},   {"SSE", "600030", "中信证券"},  {"SZSE", "002475", "立讯精密"},
    {"SZSE", "000333", "美的集团"},  {"SZSE", "000001", "平安银行"}, {"SSE", "600276", "恒瑞医药"},
    {"SZSE", "300308", "中际旭创"},  {"SSE", "688041", "海光信息"},  {"SSE", "603259", "药明康德"},
    {"SZSE", "002230", "科大讯飞"},  {"SSE", "601012", "隆基绿能"},  {"SSE", "601888", "中国中免"},
    {"SSE", "510300", "沪深300ETF"}, {"SSE", "510050", "上证50ETF"}, {"SSE", "588000", "科创50ETF"},
    {"SZSE", "159915", "创业板ETF"}, {"SSE", "000001", "上证指数"},  {"SZSE", "399001", "深证成指"},
}};

} // namespace

kx_model::MarketMeta cn_meta() {
    using K = kx_model::SessionKind;
    // Session bounds are minutes after midnight in Shanghai: 570 is 9 * 60 + 30, so trading runs
    // 09:30 to 11:30 and 13:00 to 15:00, and each session starts where the one before it ends.
    return kx_model::MarketMeta{
        .market = kx_model::Market::Cn,
        .timezone = "Asia/Shanghai",
        .price_precision = 2,
        .tick_size = 0.01,
        .sessions = {{K::Regular, 570, 690}, {K::LunchBreak, 690, 780}, {K::Regular, 780, 900}},
        .supports_adjustment = true};
}

std::vector<kx_model::SymbolInfo> default_cn_catalog() {
    std::vector<kx_model::SymbolInfo> out;
    out.reserve(kCnSeeds.size());
    const auto meta = cn_meta();
    for (const auto& row : kCnSeeds) {
        // There is no fallback behind value(), so a new seed row must have an exchange and code
        // that form a valid id.
        out.push_back(kx_model::SymbolInfo{
            kx_model::SymbolId::make(kx_model::Market::Cn, row.exchange, row.code).value(),
            std::string(row.name), std::string(row.code), "CNY", meta});
    }
    return out;
}

} // namespace kx_adapters::eastmoney_cn
