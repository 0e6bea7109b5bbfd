// An adapter that writes only the required operations gets the contract's defaults.

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/session.hpp"

#include <gtest/gtest.h>

namespace kx_datahub {
namespace {
using kx_model::Bar;
using kx_model::Timeframe;

// The public fields are set by the tests and read at each call, so a test can change limits, bars
// or the error between two calls. What isn't overridden here is answered by ProviderAdapter, and
// that is what the tests look at.
class MinimalAdapter final : public ProviderAdapter {
public:
    std::vector<Bar> bars;
    // While set, both the symbol search and the bar fetch return this error.
    std::optional<DataHubError> fail;
    std::uint32_t max_bars = 0;
    std::shared_ptr<TokenBucketLimiter> limiter;
    std::shared_ptr<const DailyReference> reference;
    int searches = 0;

    std::string_view id() const override { return "minimal"; }
    ProviderCapabilities capabilities() const override {
        ProviderCapabilities c;
        c.id = "minimal";
        c.max_bars_per_request = max_bars;
        return c;
    }
    std::string_view cache_id() const override { return "minimal-cache"; }
    std::shared_ptr<TokenBucketLimiter> rate_limiter() const override { return limiter; }
    HubResult<std::shared_ptr<ProviderAdapter>> with_config(std::optional<std::string>,
                                                            std::optional<std::string>) const override {
        // A successful result that holds a null adapter. It fills the interface and must not be
        // dereferenced.
        return std::shared_ptr<ProviderAdapter>();
    }
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> m) override {
        // Counted before the failure check, so a failed search counts as well.
        ++searches;
        if (fail) {
            co_return hub_error(*fail);
        }
        // The calls come from the base class's defaults, which have to search with an empty text
        // and no market. A failing search leaves before this check.
        EXPECT_EQ(query, "");
        EXPECT_EQ(m, std::nullopt);
        co_return std::vector<kx_model::SymbolInfo>{};
    }
    rt::Task<HubResult<std::vector<Bar>>> fetch_bars(BarRequest) override {
        if (fail) {
            co_return hub_error(*fail);
        }
        co_return bars;
    }
    rt::Task<HubResult<SubHandle>> subscribe(kx_model::SymbolId, Timeframe, EventSender) override {
        co_return hub_error(DataHubError::network("no feed"));
    }
    std::shared_ptr<const DailyReference> daily_reference(const kx_model::SymbolId&) const override {
        // Without a reference set, the base class answers, and its answer is null. It gets an
        // empty symbol, since the real one isn't named here.
        return reference ? reference : ProviderAdapter::daily_reference({});
    }
};

kx_model::SymbolId aapl() {
    return *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
}

class ProviderDefaults : public ::testing::Test {
protected:
    // Declared before the adapter, so it is destroyed after it.
    rt::Runtime runtime{{.workers = 2}};
    std::shared_ptr<MinimalAdapter> a = std::make_shared<MinimalAdapter>();
};

TEST_F(ProviderDefaults, ConstantAnswers) {
    // A provider that states no traits has every default fact.
    const ProviderTraits t = a->traits();
    EXPECT_EQ(t.catalog_mode, CatalogMode::LiveSearch);
    EXPECT_FALSE(t.accepts_empty_catalog || t.provides_tickers || t.uses_daily_reference ||
                 t.includes_extended_bars || t.includes_overnight_bars || t.verifies_minute_volume ||
                 t.extended_volume_incomplete || t.needs_stored_endpoint);
    EXPECT_TRUE(t.supports_equity_sessions);
    // Two seconds and 500,000,000 nanoseconds make 2.5 seconds.
    EXPECT_EQ(t.symbol_search_timeout, std::chrono::seconds(2) + std::chrono::nanoseconds(500'000'000));
    EXPECT_TRUE(a->seed_symbols().empty());
    // The group defaults to id(), not to cache_id(), which would be "minimal-cache".
    EXPECT_EQ(a->connection_group(), "minimal");
    EXPECT_EQ(a->price_basis(kx_model::AdjustmentMode::Qfq), nullptr);
    EXPECT_TRUE(a->basis_current());
    EXPECT_EQ(a->retry_after(), std::nullopt);
    EXPECT_EQ(a->candle_close_time(aapl(), Timeframe::M1, 0), std::nullopt);
    EXPECT_EQ(a->observed_sessions(aapl(), 0, 1), std::nullopt);
    // The default goes by the market in the symbol, so a US symbol gets the US session for that
    // time.
    EXPECT_EQ(a->session_kind(aapl(), 1'700'000'000'000),
              kx_math::classify_session(kx_model::Market::Us, 1'700'000'000'000));
    // With no fallback to choose from, the requested timeframe is its own base.
    EXPECT_EQ(a->subscription_base(aapl(), Timeframe::M5), Timeframe::M5);
    EXPECT_FALSE(a->verified_daily_link(aapl(), 0, 86'400'000));
    EXPECT_EQ(a->daily_reference(aapl()), nullptr);
    EXPECT_TRUE(a->configure("key", "http://127.0.0.1:1"));
    EXPECT_EQ(a->history_page_size(Timeframe::M1), 1u); // 0 is raised to 1
    a->max_bars = 5000;
    EXPECT_EQ(a->history_page_size(Timeframe::H1), 5000u);
    // The caller's limit comes back unchanged, although a page could hold 5000 bars.
    EXPECT_EQ(a->initial_chart_limit(Timeframe::D1, 321), 321u);
    EXPECT_TRUE(a->validate_timeframe(Timeframe::custom(7, kx_model::CustomTimeframeUnit::Hour)));
    // It returns nothing to check; the default just has to be callable.
    a->discard_incomplete_history(aapl(), Timeframe::M1);
    // the default retry_after is the limiter's
    a->limiter = std::make_shared<TokenBucketLimiter>(5, 1);
    a->limiter->rate_limited(std::chrono::seconds(30));
    ASSERT_TRUE(a->retry_after());
    // Real time passes between the two calls, so the wait left is a little under 30 seconds and
    // can't be compared for equality.
    EXPECT_GT(*a->retry_after(), std::chrono::seconds(29));
}

TEST_F(ProviderDefaults, AsyncDefaults) {
    auto catalog = rt::block_on(runtime, a->fetch_catalog());
    ASSERT_TRUE(catalog);
    // The count shows that the default catalog is one symbol search, so an adapter without a
    // catalog of its own still gets one.
    EXPECT_EQ(a->searches, 1);
    auto latency = rt::block_on(runtime, a->connection_latency());
    EXPECT_TRUE(latency);
    // The default latency probe is a search too, which takes the count from one to two.
    EXPECT_EQ(a->searches, 2);
    auto ws = rt::block_on(runtime, a->websocket_latency());
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "invalid provider configuration: No WebSocket health endpoint");
    // Still two: the WebSocket default fails at once without asking the provider.
    EXPECT_EQ(a->searches, 2);
    auto basis = rt::block_on(runtime, a->drawing_basis_history(aapl()));
    ASSERT_TRUE(basis);
    // A success without a value, which callers must tell apart from a failed request.
    EXPECT_EQ(*basis, std::nullopt);
    auto actions = rt::block_on(runtime, a->fetch_corporate_actions(aapl()));
    ASSERT_TRUE(actions);
    EXPECT_TRUE(actions->empty());
    auto quotes = rt::block_on(runtime, a->fetch_quote_snapshots({aapl()}));
    ASSERT_TRUE(quotes);
    EXPECT_TRUE(quotes->empty());
}

TEST_F(ProviderDefaults, ObservedBarsAndHistory) {
    auto empty = rt::block_on(runtime, a->fetch_observed_bars(BarRequest{aapl(), Timeframe::M1, 10}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bars.empty());
    // With no bars there is no time to vouch for, so the field stays unset instead of being zero.
    EXPECT_EQ(empty->observed_through, std::nullopt);
    // Deliberately out of order, with the latest time in the middle.
    a->bars = {{300, 1, 1, 1, 1, 1}, {900, 1, 1, 1, 1, 1}, {600, 1, 1, 1, 1, 1}};
    auto unordered = rt::block_on(runtime, a->fetch_observed_bars(BarRequest{aapl(), Timeframe::M1, 10}));
    ASSERT_TRUE(unordered);
    // The result is the highest time, 900. Taking the last bar's would give 600.
    EXPECT_EQ(unordered->observed_through, 900);
    auto history = rt::block_on(runtime, a->history_observation(BarRequest{aapl(), Timeframe::M1, 10}));
    ASSERT_TRUE(history);
    EXPECT_EQ(history->observed_through, 900);
    EXPECT_EQ(history->bars.size(), 3u);
    // The default says nothing about single bars: the list is empty, not three entries long, so it
    // can't be indexed along with the bars.
    EXPECT_TRUE(history->complete_flags.empty());
    // Set after the successful calls, to show that the same defaults pass an error on unchanged,
    // whether it came from the bar fetch or from the search.
    a->fail = DataHubError::parse("bad body");
    auto failed = rt::block_on(runtime, a->history_observation(BarRequest{aapl(), Timeframe::M1, 10}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::parse("bad body"));
    auto failed_catalog = rt::block_on(runtime, a->connection_latency());
    ASSERT_FALSE(failed_catalog);
    EXPECT_EQ(failed_catalog.error(), DataHubError::parse("bad body"));
}

TEST_F(ProviderDefaults, HistoryBoundaryFromTheDailyReference) {
    const std::int64_t first = 1'700'000'000'000;
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::D1, first), std::nullopt); // no reference
    a->reference = std::make_shared<DailyReference>(DailyReference::make({}, {}));
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::D1, first), std::nullopt); // no daily bars
    a->reference = std::make_shared<DailyReference>(DailyReference::make({{first, 1, 1, 1, 1, 1}}, {}));
    // A page that begins at the first daily bar has reached the start of history. One that begins
    // a millisecond earlier has too, while one a millisecond later has not.
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::D1, first), "start");
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::W1, first - 1), "start");
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::D1, first + 1), std::nullopt);
    // Four hours is shorter than a day, so daily bars don't settle where its history begins. The
    // custom 25 hours below is longer than a day and does get the answer.
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::H4, first), std::nullopt);
    EXPECT_EQ(a->history_boundary(aapl(), Timeframe::custom(25, kx_model::CustomTimeframeUnit::Hour), first),
              "start");
}

TEST_F(ProviderDefaults, SubscribeTickersClosesTheQuoteChannel) {
    auto [tx, rx] = rt::channel<kx_model::QuoteSnapshot>(4);
    // The sender is moved in, so refusing the stream also has to let go of it.
    auto handle = a->subscribe_tickers({aapl()}, std::move(tx));
    EXPECT_FALSE(handle);
    // An empty result means the channel is closed. If a sender were still alive, this receive
    // would wait for a quote that nobody sends.
    EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt);
}

} // namespace
} // namespace kx_datahub
