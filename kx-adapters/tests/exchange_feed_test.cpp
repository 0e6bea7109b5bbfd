// The exchange feeds without a connection: channels, subscribe texts, the product test, the
// value readers, and the candle and ticker handlers of every family.

#include "kx_adapters/crypto/exchange_ws/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exchange_feed_test {

namespace {

namespace ex = kx_adapters::exchange_ws;
namespace fj = kx_model::json;
using ex::Feed;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::SymbolId;
using kx_model::Timeframe;

// Each symbol made here has the market Crypto, so product lines differ by the exchange text alone,
// such as OKX against OKX-SWAP.
SymbolId sym(const char* exchange, const char* code) {
    return SymbolId::make(kx_model::Market::Crypto, exchange, code).value();
}

// Takes valid JSON only, since the result is unwrapped without a check. Broken values in the tests
// are therefore wrong in content, never in syntax.
fj::Value parse(std::string_view text) {
    return fj::parse(text).value();
}

// "U t o h l c v" for BarUpdated, "C ..." for BarClosed.
std::vector<std::string> shown(const std::vector<InternalMarketEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Points into the event itself, so it holds only while `events` is alive. It stays null
        // for any other kind of event, which then shows as "other".
        const Bar* b = nullptr;
        char tag = '?';
        if (auto* u = e.get_if<InternalMarketEvent::BarUpdated>()) {
            b = &u->bar;
            tag = 'U';
        } else if (auto* c = e.get_if<InternalMarketEvent::BarClosed>()) {
            b = &c->bar;
            tag = 'C';
        }
        // The text holds the tag, time, close and volume. Open, high and low are left out, so a
        // check through this helper does not cover them.
        out.push_back(b ? fmt::format("{} {} {} {}", tag, b->time, b->close, b->volume) : "other");
    }
    return out;
}

// The expected texts are compared character by character, so the order of the JSON keys counts as
// well as the values.
TEST(ExchangeFeed, ChannelsAndSubscribeTexts) {
    EXPECT_EQ(Feed::binance_spot().channel(Timeframe::M1), "kline_1m");
    // Only the case of the last letter tells a month (1M) from a minute (1m).
    EXPECT_EQ(Feed::binance_spot().channel(Timeframe::Mo1), "kline_1M");
    // Without a timeframe the channel is the ticker one, which OKX alone spells in the plural.
    EXPECT_EQ(Feed::binance_usd().channel(std::nullopt), "ticker");
    EXPECT_EQ(Feed::okx().channel(std::nullopt), "tickers");
    EXPECT_EQ(Feed::bitget("SPOT").channel(std::nullopt), "ticker");
    // OKX and Bitget share these names. Day, week and month carry the suffix utc; hours and
    // minutes do not. Hours have a capital H and minutes a small m.
    const std::pair<Timeframe, const char*> okx[] = {
        {Timeframe::D1, "candle1Dutc"}, {Timeframe::W1, "candle1Wutc"}, {Timeframe::Mo1, "candle1Mutc"},
        {Timeframe::H1, "candle1H"},    {Timeframe::M30, "candle30m"},  {Timeframe::M15, "candle15m"}};
    for (const auto& [tf, name] : okx) {
        EXPECT_EQ(Feed::okx().channel(tf), name);
        EXPECT_EQ(Feed::bitget("SPOT").channel(tf), name);
    }
    const auto btc = sym("BINANCE", "BTCUSDT");
    // Binance takes the symbol in lower case, joined to the channel by @.
    EXPECT_EQ(ex::subscription_text(Feed::binance_spot().subscription({btc}, "kline_1m")),
              R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@kline_1m"]})");
    // Several symbols go into one message as further entries of params, not into a message each.
    EXPECT_EQ(
        ex::subscription_text(Feed::binance_spot().subscription({btc, sym("BINANCE", "ETHUSDT")}, "ticker")),
        R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@ticker","ethusdt@ticker"]})");
    // OKX keeps the code as it is and sends one object per symbol.
    EXPECT_EQ(ex::subscription_text(Feed::okx().subscription({sym("OKX", "BTC-USDT")}, "candle1H")),
              R"({"args":[{"channel":"candle1H","instId":"BTC-USDT"}],"op":"subscribe"})");
    // Bitget adds instType, taken from the product text the feed was made with. The same code can
    // thus be subscribed to under SPOT or USDT-FUTURES.
    EXPECT_EQ(
        ex::subscription_text(
            Feed::bitget("USDT-FUTURES").subscription({sym("BITGET", "BTCUSDT")}, "ticker")),
        R"({"args":[{"channel":"ticker","instId":"BTCUSDT","instType":"USDT-FUTURES"}],"op":"subscribe"})");
    // A code of other letters is written by the JSON writer, lower-cased.
    EXPECT_EQ(
        ex::subscription_text(Feed::binance_spot().subscription({sym("BINANCE", "\u00C9THUSDT")}, "ticker")),
        "{\"id\":1,\"method\":\"SUBSCRIBE\",\"params\":[\"\u00E9thusdt@ticker\"]}");
    // The entries are counted, not the distinct symbols: the same symbol twice already gives true
    // on the next line.
    EXPECT_FALSE(ex::names_several_symbols(Feed::okx().subscription({btc}, "x")));
    EXPECT_TRUE(ex::names_several_symbols(Feed::okx().subscription({btc, btc}, "x")));
    // The debug text of Bitget includes its product, as the family name alone would not tell two
    // such feeds apart.
    EXPECT_EQ(Feed::bitget("USDT-FUTURES").debug(), "Bitget(\"USDT-FUTURES\")");
    EXPECT_EQ(Feed::binance_coin().debug(), "BinanceCoin");
}

TEST(ExchangeFeed, ProductTest) {
    // Bitget needs its own instType in arg, and a message without one does not match. The Binance
    // USD feed takes st 1, also as the text "1" or "+1", and treats a missing or null st as its
    // own. The coin feed takes 2 and turns down 1.0, "2x" and true. Binance spot ignores st, and
    // OKX matches even an empty object.
    const struct {
        Feed feed;
        const char* message;
        bool matches;
    } cases[] = {
        {Feed::bitget("USDT-FUTURES"), R"({"arg":{"instType":"SPOT"}})", false},
        {Feed::bitget("USDT-FUTURES"), R"({"arg":{"instType":"USDT-FUTURES"}})", true},
        {Feed::bitget("SPOT"), R"({"data":[]})", false},
        {Feed::binance_usd(), R"({"st":2})", false},
        {Feed::binance_usd(), R"({"st":"1"})", true},
        {Feed::binance_usd(), R"({"st":"+1"})", true},
        {Feed::binance_usd(), R"({"e":"kline"})", true},
        {Feed::binance_usd(), R"({"st":null})", true},
        {Feed::binance_coin(), R"({"st":1.0})", false},
        {Feed::binance_coin(), R"({"st":2})", true},
        {Feed::binance_coin(), R"({"st":"2x"})", false},
        {Feed::binance_coin(), R"({"st":true})", false},
        {Feed::binance_spot(), R"({"st":7})", true},
        {Feed::okx(), R"({})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.feed.matches_product(parse(c.message)), c.matches) << c.feed.debug() << " " << c.message;
}

TEST(ExchangeFeed, ValueReaders) {
    // The readers take pointers, so each value needs a name that outlives the call. The four cases
    // are zero, a negative, a whole number written with an exponent, and digits followed by a
    // letter; none of them is a timestamp.
    const fj::Value v0 = parse(R"("0")"), vneg = parse("-5"), vfrac = parse("1.7E12"),
                    vbad = parse(R"("12a")");
    EXPECT_FALSE(ex::timestamp(&v0));
    EXPECT_FALSE(ex::timestamp(&vneg));
    EXPECT_FALSE(ex::timestamp(&vfrac));
    EXPECT_FALSE(ex::timestamp(&vbad));
    const fj::Value plus = parse(R"("+1700000000000")"), plain = parse(R"("1700000000000")");
    EXPECT_EQ(ex::timestamp(&plus), ex::timestamp(&plain));
    // The check above would also hold if both readings were empty. This one pins the actual
    // number.
    EXPECT_EQ(ex::timestamp(&plain), 1700000000000);
    // Numbers may come bare or as text, with a plus sign or an exponent. Too small for a double
    // becomes 0.0, while too large gives nothing, as do inf, NaN and a leading space. Nothing is
    // kept apart from 0 so that a broken field cannot pass as a real zero.
    const struct {
        const char* text;
        std::optional<double> value;
    } numbers[] = {{"1.5", 1.5},
                   {R"("2.25")", 2.25},
                   {R"("-1e3")", -1000},
                   {R"("+2.5")", 2.5},
                   {R"("1e-400")", 0.0},
                   {R"("1e400")", std::nullopt},
                   {R"("inf")", std::nullopt},
                   {R"("NaN")", std::nullopt},
                   {R"(" 1")", std::nullopt},
                   {"true", std::nullopt},
                   {"null", std::nullopt}};
    for (const auto& n : numbers) {
        const fj::Value v = parse(n.text);
        EXPECT_EQ(ex::number(&v), n.value) << n.text;
    }
}

// One handler takes all the messages and remembers the last bar, so the order of the checks
// matters: each result depends on what was sent before it.
TEST(ExchangeFeed, BinanceKlines) {
    ex::CandleHandler h(Feed::binance_spot(), sym("BINANCE", "BTCUSDT"), Timeframe::M1, "kline_1m");
    // `s` changes only the outer symbol; the one inside k stays BTCUSDT. Doubled braces are how
    // fmt writes a single brace.
    const auto kline = [](const char* k, const char* s = "BTCUSDT") {
        return parse(
            fmt::format(R"({{"e":"kline","s":"{}","k":{{"s":"BTCUSDT","i":"1m","t":60000,{}}}}})", s, k));
    };
    EXPECT_EQ(shown(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"3","x":false)"))),
              std::vector<std::string>{"U 60000 1.5 3"});
    // The same forming bar again: nothing; with another volume: an update.
    EXPECT_TRUE(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"3","x":false)")).empty());
    // Only the volume moved, from 3 to 4, and that is enough for a new update.
    EXPECT_EQ(shown(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"4","x":false)"))),
              std::vector<std::string>{"U 60000 1.5 4"});
    // A volume too small for a double is a volume of 0, not a broken kline.
    EXPECT_EQ(shown(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"1e-400","x":false)"))),
              std::vector<std::string>{"U 60000 1.5 0"});
    // No "x", "x" as a string, another interval or another symbol: nothing.
    EXPECT_TRUE(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"5")")).empty());
    // The flag must be a JSON boolean. The volume of 5 differs from the last one sent, so the
    // empty result comes from the flag and not from the filter for repeated bars.
    EXPECT_TRUE(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"5","x":"true")")).empty());
    // The interval is 5m while the handler was made for M1. Although x is true, this must not
    // close the minute at 60000, which the close further down still needs open.
    EXPECT_TRUE(
        h(parse(
              R"({"e":"kline","s":"BTCUSDT","k":{"s":"BTCUSDT","i":"5m","t":60000,"o":"1","h":"2","l":"1","c":"1","v":"9","x":true}})"))
            .empty());
    // The outer symbol alone is wrong here, and that already drops the message.
    EXPECT_TRUE(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"5","x":true)", "ETHUSDT")).empty());
    // Closed with equal values: emitted once; after that the time is done.
    EXPECT_EQ(shown(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"4","x":true)"))),
              std::vector<std::string>{"C 60000 1.5 4"});
    // The volume of 7 is new, yet a bar that has been closed cannot go back to forming.
    EXPECT_TRUE(h(kline(R"("o":"1","h":"2","l":"1","c":"1.5","v":"7","x":false)")).empty());
    // An older bar: nothing.
    EXPECT_TRUE(
        h(parse(
              R"({"e":"kline","s":"BTCUSDT","k":{"s":"BTCUSDT","i":"1m","t":1,"o":"1","h":"2","l":"1","c":"1","v":"9","x":false}})"))
            .empty());
}

// The two families tell the end of a bar in different ways: OKX by a flag in the row, Bitget by
// the arrival of a later bar.
TEST(ExchangeFeed, OkxAndBitgetCandles) {
    ex::CandleHandler okx(Feed::okx(), sym("OKX", "BTC-USDT"), Timeframe::M1, "candle1m");
    const auto push = [](const char* rows, const char* extra = "") {
        return parse(fmt::format(R"({{"arg":{{"channel":"candle1m","instId":"BTC-USDT"}},"data":[{}]{}}})",
                                 rows, extra));
    };
    // The ninth item, index 8, is the text "1", which marks the bar as closed. It gives a close at
    // once, with no update needed before it.
    EXPECT_EQ(shown(okx(push(R"(["60000","1","2","1","1.5","3","0","0","1"])"))),
              std::vector<std::string>{"C 60000 1.5 3"});
    // The same closed row a second time gives nothing, so a repeated push does not close a bar
    // twice.
    EXPECT_TRUE(okx(push(R"(["60000","1","2","1","1.5","3","0","0","1"])")).empty());
    // A row without item 8, or with 1 as a number: nothing.
    EXPECT_TRUE(okx(push(R"(["120000","1","2","1","1.5","3"])")).empty());
    // The time of 120000 is newer than the closed bar, so only the type of the flag can be what
    // drops the row.
    EXPECT_TRUE(okx(push(R"(["120000","1","2","1","1.5","3","0","0",1])")).empty());

    ex::CandleHandler bitget(Feed::bitget("SPOT"), sym("BITGET", "BTCUSDT"), Timeframe::M1, "candle1m");
    const auto bpush = [](const std::string& rows, const char* action = "update") {
        return parse(fmt::format(
            R"({{"action":"{}","arg":{{"instType":"SPOT","channel":"candle1m","instId":"BTCUSDT"}},"data":[{}]}})",
            action, rows));
    };
    // A Bitget row ends at the volume and has no flag, so a first row can only be a forming bar.
    EXPECT_EQ(shown(bitget(bpush(R"(["60000","1","2","1","1.5","3"])"))),
              std::vector<std::string>{"U 60000 1.5 3"});
    // The first row of minute 120000 closes minute 60000 with the last values seen for it, 1.5 and
    // 3. The close comes before the update of the new bar, so the events stay in time order.
    EXPECT_EQ(shown(bitget(bpush(R"(["120000","1.5","2","1","1.75","1"])"))),
              (std::vector<std::string>{"C 60000 1.5 3", "U 120000 1.75 1"}));
    // A snapshot of many rows, out of order: only the newest one counts.
    ex::CandleHandler fresh(Feed::bitget("SPOT"), sym("BITGET", "BTCUSDT"), Timeframe::M1, "candle1m");
    std::string rows;
    // Writes the newest row first: times run from 6000000 down to 60000, and the volume equals i
    // so that the result shows which row was picked.
    for (int i = 100; i >= 1; --i)
        rows += fmt::format(R"({}["{}","1","2","1","1","{}"])", rows.empty() ? "" : ",", i * 60000, i);
    // One update for the row with i = 100. The 99 older rows give no closes, although each is
    // followed by a later bar.
    EXPECT_EQ(shown(fresh(bpush(rows, "snapshot"))), std::vector<std::string>{"U 6000000 1 100"});
}

TEST(ExchangeFeed, Tickers) {
    // Maps the code used by the exchange to the symbol. Codes not listed here give no ticker,
    // which the XRPUSDT and ETH-USDT rows rely on.
    const ex::SymbolIndex index{{"BTCUSDT", sym("BINANCE", "BTCUSDT")},
                                {"BTC-USDT", sym("OKX", "BTC-USDT")},
                                {"BTC-USDT-SWAP", sym("OKX-SWAP", "BTC-USDT-SWAP")},
                                {"BTCUSD_PERP", sym("BINANCE-COINM", "BTCUSD_PERP")}};
    auto spot = Feed::binance_spot().ticker(
        parse(
            R"({"e":"24hrTicker","E":1700000000123,"s":"BTCUSDT","c":"110","P":"10","o":"100","O":1699913600123,)"
            R"("v":"12","q":"1300","openUtc":"105"})"),
        index);
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->last, 110);
    // Binance sends the percentage itself in P; OKX further down has to work it out from two
    // prices.
    EXPECT_EQ(spot->change_pct, 10);
    EXPECT_EQ(spot->volume, 12);
    EXPECT_EQ(spot->ts, 1700000000123);
    ASSERT_TRUE(spot->facts.rolling_base);
    // The time comes from O, which here lies exactly 86400000 ms, one day, before the event time
    // E.
    EXPECT_EQ(spot->facts.rolling_base->time, 1699913600123);
    ASSERT_TRUE(spot->facts.day_base);
    // The day base is set at UTC midnight of the event's day: 1700000000123 less the 80000123 ms
    // since midnight is 1699920000000.
    EXPECT_EQ(spot->facts.day_base->time, 1700000000123 - 1700000000123 % 86400000);
    // On spot, v is the first value and q the second; the third stays empty.
    EXPECT_EQ(spot->facts.volume24h, (kx_model::Volume24h{12, 1300, std::nullopt}));
    EXPECT_FALSE(Feed::binance_spot().ticker(
        parse(R"({"e":"24hrTicker","E":1,"s":"XRPUSDT","c":"1","P":"0"})"), index));

    const auto coin = Feed::binance_coin().ticker(
        parse(R"({"e":"24hrTicker","E":5,"s":"BTCUSD_PERP","c":"1","P":"0","v":"100","q":"2.5"})"), index);
    ASSERT_TRUE(coin);
    // For the coin feed the fields change places: q, 2.5, becomes the first value and v, 100, the
    // third.
    EXPECT_EQ(coin->facts.volume24h, (kx_model::Volume24h{2.5, std::nullopt, 100}));
    // A volume of -0.0 counts as zero and is kept, while a negative one is left out and not turned
    // into 0.
    EXPECT_EQ(Feed::binance_usd().volume24h(sym("BINANCE-USDM", "X"), -0.0, -1.0),
              (kx_model::Volume24h{0.0, std::nullopt, std::nullopt}));

    // The index is passed by address, so it has to live as long as the handler; here it is
    // declared first and is destroyed last.
    ex::TickerHandler okx(Feed::okx(), "tickers", &index);
    const auto okx_push = [](const char* arg, const char* data) {
        return parse(
            fmt::format(R"({{"arg":{{"channel":"tickers","instId":"{}"}},"data":[{}]}})", arg, data));
    };
    auto got = okx(okx_push(
        "BTC-USDT",
        R"({"instId":"BTC-USDT","last":"110","open24h":"100","ts":"7","vol24h":"3",)"
        R"("volCcy24h":"330","sodUtc0":"101"},{"instId":"ETH-USDT","last":"1","open24h":"1","ts":"7"})"));
    // Two rows went in, but ETH-USDT is not in the index. It is skipped without spoiling the row
    // next to it.
    ASSERT_EQ(got.size(), 1u);
    // Worked out from last and open24h: (110 - 100) / 100 * 100 = 10. The tolerance allows for
    // rounding in that division.
    EXPECT_NEAR(*got[0].change_pct, 10, 1e-9);
    EXPECT_EQ(got[0].facts.volume24h, (kx_model::Volume24h{3, 330, std::nullopt}));
    auto swap =
        okx(okx_push("BTC-USDT-SWAP", R"({"instId":"BTC-USDT-SWAP","last":"110","open24h":"100","ts":"7",)"
                                      R"("vol24h":"3","volCcy24h":"330"})"));
    ASSERT_EQ(swap.size(), 1u);
    // For the swap, volCcy24h, 330, is the first value and vol24h, 3, the third. The spot row
    // above puts the same two numbers in the first and second places.
    EXPECT_EQ(swap[0].facts.volume24h, (kx_model::Volume24h{330, std::nullopt, 3}));
    // An open24h of 0 leaves nothing to divide by, so no ticker comes out rather than one with an
    // infinite change.
    EXPECT_TRUE(
        okx(okx_push("BTC-USDT", R"({"instId":"BTC-USDT","last":"110","open24h":"0","ts":"7"})")).empty());
    // A last price of 0 is dropped too, although the change could be computed as -100 percent.
    EXPECT_TRUE(
        okx(okx_push("BTC-USDT", R"({"instId":"BTC-USDT","last":"0","open24h":"1","ts":"7"})")).empty());
}

} // namespace

} // namespace exchange_feed_test
