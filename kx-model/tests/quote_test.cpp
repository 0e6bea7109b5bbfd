#include "kx_model/quote.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kx_model {
namespace {

TEST(QuoteBasis, OnlyAFinitePositivePriceMakesABasis) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double p : {0.0, -1.0, std::nan(""), inf}) {
        EXPECT_EQ(QuoteBasis::make(p, 5), std::nullopt) << p;
    }
    EXPECT_EQ(QuoteBasis::make(5e-324, std::nullopt), (QuoteBasis{5e-324, std::nullopt}));
    EXPECT_EQ(QuoteBasis::make(std::nullopt, 7), std::nullopt);
}

TEST(QuoteFacts, CryptoFacts) {
    auto f = QuoteFacts::crypto(95.0, std::nullopt, 100.0, 1'700'000'000'123);
    EXPECT_EQ(f.day_base, (QuoteBasis{100.0, 1'699'920'000'000}));
    EXPECT_EQ(f.rolling_base, (QuoteBasis{95.0, std::nullopt}));
    EXPECT_EQ(QuoteFacts::crypto(std::nullopt, std::nullopt, 100.0, -1).day_base,
              (QuoteBasis{100.0, -86'400'000}));
    EXPECT_EQ(QuoteFacts::crypto(std::nullopt, std::nullopt, 100.0, std::nullopt).day_base, std::nullopt);
    // Quote times are provider input: the extremes of the range either floor to a midnight that
    // exists or give no day base.
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t earliest_midnight = -106'751'991'167 * 86'400'000LL;
    const struct {
        std::int64_t quote_time;
        std::optional<std::int64_t> day;
    } extremes[] = {
        {lo, std::nullopt},
        {lo + 1, std::nullopt},
        {earliest_midnight - 1, std::nullopt},
        {earliest_midnight, earliest_midnight},
        {earliest_midnight + 1, earliest_midnight},
        {hi, 106'751'991'167 * 86'400'000LL},
        {-86'400'000, -86'400'000},
        {0, 0},
    };
    for (const auto& c : extremes) {
        const auto base = QuoteFacts::crypto(std::nullopt, std::nullopt, 100.0, c.quote_time).day_base;
        if (c.day) {
            EXPECT_EQ(base, (QuoteBasis{100.0, *c.day})) << c.quote_time;
        } else {
            EXPECT_EQ(base, std::nullopt) << c.quote_time;
        }
    }
    EXPECT_EQ(QuoteFacts::crypto(std::nullopt, std::nullopt, 0.0, 5).day_base, std::nullopt);
    EXPECT_EQ(json::to_text(QuoteFacts::crypto(std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
              R"({"provider":"","session":"CONTINUOUS","marketClosed":false,"regular":null,"dayBase":null,)"
              R"("extendedBase":null,"rollingBase":null,"volume24h":null,"dayLots":null,"delayMinutes":null,)"
              R"("requestMs":null,"error":null})");
}

TEST(QuoteSnapshot, WritesEveryMemberInOrder) {
    QuoteSnapshot q;
    q.facts.provider = "binance";
    q.facts.session = SessionKind::Regular;
    q.facts.volume24h = Volume24h{1.5, std::nullopt, 3.0};
    q.facts.delay_minutes = 15;
    q.facts.request_ms = 42;
    q.facts.error = "slow";
    q.symbol = *SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    q.last = std::nan("");
    q.change_pct = 1.25;
    q.received_at = 1'700'000'000'000;
    q.source = QuoteSource::Candle;
    EXPECT_EQ(json::to_text(q),
              R"({"facts":{"provider":"binance","session":"REGULAR","marketClosed":false,"regular":null,)"
              R"("dayBase":null,"extendedBase":null,"rollingBase":null,)"
              R"("volume24h":{"base":1.5,"quote":null,"contracts":3.0},"dayLots":null,"delayMinutes":15,)"
              R"("requestMs":42,"error":"slow"},"symbol":"CRYPTO:BINANCE:BTCUSDT","last":null,)"
              R"("changePct":1.25,"volume":null,"ts":null,"receivedAt":1700000000000,"source":"candle"})");
    QuoteSnapshot copy = q;
    q.facts.provider.clear();
    EXPECT_EQ(copy.facts.provider, "binance");
}

TEST(QuoteSnapshot, ReceivedNowIsTheWallClock) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto now = QuoteSnapshot::received_now();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

TEST(QuoteSnapshot, CollectingTakesTheFirstErrorOrEverySnapshot) {
    QuoteSnapshot a;
    a.last = 1;
    QuoteSnapshot b;
    b.last = 2;
    using R = tl::expected<QuoteSnapshot, std::string>;
    auto err = collect_quotes<std::string>({R(a), R(tl::unexpect, "E1"), R(b), R(tl::unexpect, "E2")});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), "E1");
    auto ok = collect_quotes<std::string>({R(a), R(b)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<QuoteSnapshot>{a, b}));
}

} // namespace
} // namespace kx_model
