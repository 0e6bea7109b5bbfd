// fetch_earlier_chart_page and fetch_earlier_bars_binary through the dispatcher: a real
// database file, the real hub over scripted adapters, chart sessions loaded by
// fetch_bars_binary.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <zlib.h>

#include "chart_page_support.hpp"
#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart/page.hpp"
#include "nuvor_desktop/chart/staging.hpp"
#include "nuvor_desktop/chart_earlier.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::chart_earlier_command_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::flat;
using kx_model::Bar;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDay0 = 1'704'067'200'000; // 2024-01-01
// 2024-03-05 10:00 New York, a Tuesday.
constexpr std::int64_t kRegular = 1709650800000;

using dispatchtest::eventually;
using dispatchtest::Pending;

// Raises the adapter's request limit to 5000, the largest page earlier_page_size gives, and leaves
// its other capabilities as they were.
std::shared_ptr<testkit::FakeAdapter> adapter(const std::string& id, kx_model::Market market) {
    auto a = charttest::adapter(id, market);
    auto caps = a->capabilities();
    caps.max_bars_per_request = 5000;
    a->set_capabilities(caps);
    return a;
}

// Bar i closes at close + i, so a price tells which bar it is. With flat_prices every close is the
// same and any average of them is exactly that close; the volume still counts up.
std::vector<Bar> daily(int n, double close = 100.0, bool flat_prices = false) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i) {
        const double c = flat_prices ? close : close + i;
        out.push_back(Bar{kDay0 + i * kDayMs, c, c + 1, c - 1, c, 1000.0 + i});
    }
    return out;
}

// Flat bars one minute apart, the close going up by one per bar, so a page shifted by a single bar
// fails a comparison.
std::vector<Bar> minutes(std::int64_t start, int n, double close) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(flat(start + i * kMinuteMs, close + i));
    return out;
}

// Reads a bar block: the count at byte 8, then from byte 16 six columns of n doubles in the order
// time, open, high, low, close, volume. Value k of bar i is at 16 + (k * n + i) * 8; with five
// bars the close (k = 4) of bar 2 is at 16 + 22 * 8 = 192.
std::vector<Bar> bars_of(std::span<const std::uint8_t> block) {
    const auto n = pagetest::read_le<std::uint32_t>(block, 8);
    std::vector<Bar> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double v[6];
        for (int k = 0; k < 6; ++k)
            v[k] = pagetest::read_le<double>(block, 16 + (k * n + i) * 8);
        // The time travels as a double like the prices. Millisecond times are far below 2^53, so
        // the cast back gives the exact value.
        out[i] = Bar{static_cast<std::int64_t>(v[0]), v[1], v[2], v[3], v[4], v[5]};
    }
    return out;
}

// The view borrows the string's memory. Passing the body of a temporary reply works only while the
// view is used within the same expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One decoded KXP1 reply.
struct PageReply {
    pagetest::Header header;
    std::vector<Bar> bars;
    // The word at byte 12 of the bar block, separate from the flags in the page header.
    std::uint32_t bars_flags = 0;
    std::vector<std::uint8_t> indicators; // inflated when compressed
    std::string meta;
};

// Splits a page into its 32-byte header, bar block, indicator block and meta JSON, which follow
// each other without gaps; the lengths in the header must add up to the size of the body. Failures
// are recorded but don't stop the decoding.
PageReply decode_page(const std::string& body) {
    PageReply out;
    const auto b = bytes(body);
    EXPECT_EQ(body.substr(0, 4), "KXP1");
    out.header = pagetest::header(b);
    const auto& h = out.header;
    EXPECT_EQ(32u + h.bars_length + h.indicator_length + h.meta_length, body.size());
    const auto block = b.subspan(32, h.bars_length);
    out.bars = bars_of(block);
    out.bars_flags = pagetest::read_le<std::uint32_t>(block, 12);
    const auto ind = b.subspan(32 + h.bars_length, h.indicator_length);
    if (h.flags & kx_model::kPageFlagCompressed) {
        // zlib needs the room available in n and puts the real size there. The buffer holds 4 MiB;
        // a larger block would make uncompress fail, and the expectation with it. indicator_length
        // is the size as sent, so it can't be used as the size to inflate to.
        out.indicators.resize(1 << 22);
        uLongf n = out.indicators.size();
        EXPECT_EQ(uncompress(out.indicators.data(), &n, ind.data(), ind.size()), Z_OK);
        out.indicators.resize(n);
    } else {
        out.indicators.assign(ind.begin(), ind.end());
    }
    out.meta = body.substr(32 + h.bars_length + h.indicator_length);
    return out;
}

// Three providers: "alpha" serves US:NASDAQ, "beta" is its alternative, "gamma" serves
// CRYPTO:BINANCE.
class EarlierPages : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the dispatcher first, then the state, and the
    // directory last. Keep the directory at the top, so that it outlives the state that has its
    // database open in it.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeAdapter> alpha = adapter("alpha", kx_model::Market::Us);
    std::shared_ptr<testkit::FakeAdapter> beta = adapter("beta", kx_model::Market::Us);
    std::shared_ptr<testkit::FakeAdapter> gamma = adapter("gamma", kx_model::Market::Crypto);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        HubOptions options;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
            // beta is registered for no exchange and is only the alternative for NASDAQ, so alpha
            // serves AAPL until a test prefers beta.
            registry.register_adapter(beta, {});
            registry.add_alternative(kx_model::Market::Us, {"NASDAQ"}, "beta");
            registry.register_adapter(gamma, {{kx_model::Market::Crypto, "BINANCE"}});
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }

    // Returns without waiting, so a test can act while the command is still running. The caller
    // and the completion share the Pending, whichever of them finishes first.
    std::shared_ptr<Pending> start(const char* command, const std::string& args) {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), "main", Pending::completion(pending)});
        return pending;
    }
    IpcReply call(const char* command, const std::string& args) { return start(command, args)->wait(); }
    // Loads a session through the real command. The default key is the one an earlier-page request
    // without a sessionKey goes to, so tests with a single chart can leave the key out of both.
    void load(const std::string& symbol, const char* tf, int limit, const std::string& key = "main-pane") {
        const IpcReply r =
            call("fetch_bars_binary", fmt::format(R"({{"symbolId":"{}","timeframe":"{}","limit":{},)"
                                                  R"("sessionKey":"{}"}})",
                                                  symbol, tf, limit, key));
        ASSERT_TRUE(r.ok) << r.body;
    }
    // `extra` is the inside of a JSON object, without its braces.
    IpcReply earlier(const std::string& extra, const char* command = "fetch_earlier_chart_page") {
        return call(command, "{" + extra + "}");
    }
    // A session as a load leaves it: the bars (raw as shown) of the symbol under the
    // provider "source", with that filter and cache notice.
    void install(const std::string& key, const std::string& symbol, kx_model::Timeframe tf,
                 std::vector<Bar> bars, chart::SessionFilterMode filter = {},
                 std::optional<std::string> notice = std::nullopt, const std::string& source = "alpha") {
        // The token ties the history to this load: install_history takes the token that begin_load
        // gave for the same key.
        const auto token = state->chart_sessions.begin_load(key, state->next_id);
        chart::PreparedHistory h;
        h.symbol = charttest::sym(symbol);
        h.timeframe = tf;
        h.filter = filter;
        // The copy has to come before the move below, which leaves `bars` without its content.
        h.bars = bars;
        h.raw_bars = std::move(bars);
        h.meta.set_source(source);
        h.meta.cache_notice = std::move(notice);
        ASSERT_TRUE(state->chart_sessions.install_history(key, token, std::move(h)));
    }
    // Runs f under the session's lock and returns its result by value. The key must have a
    // session, as the handle is dereferenced unchecked. The local handle keeps the session alive
    // even if the key is removed meanwhile.
    template <class F>
    auto with_session(const std::string& key, F f) {
        auto handle = *state->chart_sessions.pane_handle(key);
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }
    // Takes the key's session out and waits until nothing holds it any more. A prefetch holds
    // the session it was started for to its end, so every request it was going to make has
    // then been made.
    bool let_go(const std::string& key) {
        // Taken before the removal, since afterwards the key no longer leads to the session. A
        // weak pointer doesn't itself keep the session alive, so it expires once the last user has
        // let go.
        const std::weak_ptr<chart::SharedChartSession> held = *state->chart_sessions.pane_handle(key);
        state->chart_sessions.remove(key);
        return eventually([&] { return !held.lock(); });
    }
};

// The cases show the room ending at 50000 bars: with 48000 held, a limit of 3000 becomes 2000.
// With 50000 or 60000 held the size is still 1, so the subtraction must not wrap below zero, and
// the largest 64-bit limit must not be cut down to a small number before it is clamped.
TEST(EarlierPageSize, TheLimitWithinTheRoomLeftAtLeastOneAtMost5000) {
    struct Case {
        std::uint64_t limit;
        std::size_t held;
        std::uint32_t size;
    };
    for (const Case c : {Case{0, 10, 1}, Case{9000, 10, 5000}, Case{3000, 48000, 2000}, Case{3000, 49999, 1},
                         Case{3000, 50000, 1}, Case{3000, 60000, 1}, Case{~0ULL, 0, 5000}}) {
        EXPECT_EQ(earlier_page_size(c.limit, c.held), c.size) << c.limit << " with " << c.held << " held";
    }
}

TEST_F(EarlierPages, WithoutASessionTheAnswerIsTheEmptyPageOfReasonFour) {
    const IpcReply page = earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)");
    ASSERT_TRUE(page.ok) << page.body;
    ASSERT_TRUE(page.raw);
    // An empty page is the 32-byte header plus a bar block of 16 bytes without bars; there are no
    // indicators and no meta.
    EXPECT_EQ(page.body.size(), 48u);
    const auto h = pagetest::header(bytes(page.body));
    EXPECT_EQ(h.flags, 1u);
    EXPECT_EQ(h.before, 0);
    EXPECT_EQ(h.reason, 4u);
    // The older command has no field for a reason, so its answer is just the empty 16-byte bar
    // block.
    const IpcReply block =
        earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)", "fetch_earlier_bars_binary");
    ASSERT_TRUE(block.ok);
    EXPECT_EQ(block.body.size(), 16u);
    EXPECT_EQ(block.body.substr(0, 4), "KXB1");

    // Another series in the session, or a bad symbol.
    alpha->set_bars(daily(20));
    // The session now holds daily AAPL. A request must match both its symbol and its timeframe;
    // either one being different gives the same reason as no session at all.
    load("US:NASDAQ:AAPL", "1d", 5);
    for (const char* other : {R"("symbolId":"US:NASDAQ:MSFT","timeframe":"1d","limit":10)",
                              R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1h","limit":10)"})
        EXPECT_EQ(pagetest::header(bytes(earlier(other).body)).reason, 4u) << other;
    // A symbol that can't be parsed is an error and not an empty page, so the interface can tell a
    // bad request from a chart that has moved on.
    const IpcReply bad = earlier(R"("symbolId":"US:NASDAQ","timeframe":"1d","limit":10)");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.body.find(R"("code":"LOAD")"), std::string::npos) << bad.body;
    EXPECT_NE(bad.body.find(R"("retryAfterMs":null)"), std::string::npos) << bad.body;
}

// The load leaves bars 35 to 39 in the session. A page of ten is then bars 25 to 34, and `before`
// names bar 35, the one the page goes in front of.
TEST_F(EarlierPages, APageGoesInFrontOfTheSessionAndComesBackAsAPrefixPage) {
    const auto all = daily(40);
    alpha->set_bars(all);
    load("US:NASDAQ:AAPL", "1d", 5);
    const IpcReply reply = earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto page = decode_page(reply.body);
    const std::vector<Bar> expected(all.begin() + 25, all.begin() + 35);
    EXPECT_EQ(page.bars, expected);
    EXPECT_EQ(page.bars_flags, 3u); // market revision 0
    EXPECT_EQ(page.header.flags, 1u);
    EXPECT_EQ(page.header.before, all[35].time);
    EXPECT_EQ(page.header.reason, 0u);
    EXPECT_TRUE(page.indicators.empty());
    EXPECT_NE(page.meta.find(R"("providerId":"alpha")"), std::string::npos) << page.meta;
    EXPECT_NE(page.meta.find(R"("fromCache":false)"), std::string::npos) << page.meta;
    EXPECT_EQ(alpha->history_requests().back().second, dh::RequestPriority::Foreground);
    // The session must have grown by the same bars the reply carries, and its stored meta must be
    // the text that was sent; otherwise the two sides would page from different places.
    with_session("main-pane", [&](chart::ChartSession& s) {
        EXPECT_EQ(s.bars, std::vector<Bar>(all.begin() + 25, all.end()));
        EXPECT_EQ(s.fetch_meta->to_json(), page.meta);
    });

    // Limit 0 asks for one bar; "background" pages go out at the lowest priority.
    const IpcReply one =
        earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":0,"background":true)");
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(decode_page(one.body).bars, std::vector<Bar>(1, all[24]));
    EXPECT_EQ(alpha->history_requests().back().second, dh::RequestPriority::Idle);

    // The older form answers with every bar of the session.
    const IpcReply whole = earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":4,"lookahead":3)",
                                   "fetch_earlier_bars_binary");
    ASSERT_TRUE(whole.ok) << whole.body;
    EXPECT_EQ(bars_of(bytes(whole.body)), std::vector<Bar>(all.begin() + 20, all.end()));
}

// The load takes all five bars there are, so each request finds nothing. An empty result leaves
// the session as it is, which is why one session serves all cases. A boundary the command doesn't
// know counts like none: reason 5.
TEST_F(EarlierPages, NothingOlderGivesTheProvidersBoundaryAsTheReason) {
    struct Case {
        std::optional<std::string_view> boundary;
        std::uint32_t reason;
    };
    alpha->set_bars(daily(5));
    load("US:NASDAQ:AAPL", "1d", 5);
    for (const Case c : {Case{dh::history_boundary_start, 1}, Case{dh::history_boundary_retention, 2},
                         Case{"elsewhere", 5}, Case{std::nullopt, 5}}) {
        alpha->set_history_boundary(c.boundary);
        const IpcReply reply = earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)");
        ASSERT_TRUE(reply.ok) << reply.body;
        EXPECT_EQ(reply.body.size(), 48u);
        EXPECT_EQ(pagetest::header(bytes(reply.body)).reason, c.reason) << c.boundary.value_or("none");
    }
    const IpcReply block =
        earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)", "fetch_earlier_bars_binary");
    EXPECT_EQ(block.body.size(), 16u);
}

// The session is filled to kMaxSessionBars. The second symbol isn't the one it holds, which would
// give reason 4 in a session with room, so the check for a full session has to come before the
// check of the series.
TEST_F(EarlierPages, AFullSessionAnswersReasonThreeWhateverItIsAskedFor) {
    std::vector<Bar> bars = minutes(kRegular, static_cast<int>(kMaxSessionBars), 10);
    const auto token = state->chart_sessions.begin_load("full", state->next_id);
    chart::PreparedHistory h;
    h.symbol = charttest::sym("CRYPTO:BINANCE:BTCUSDT");
    h.timeframe = kx_model::Timeframe::M1;
    h.bars = bars;
    h.raw_bars = bars;
    ASSERT_TRUE(state->chart_sessions.install_history("full", token, std::move(h)));
    for (const char* symbol : {"CRYPTO:BINANCE:BTCUSDT", "US:NASDAQ:AAPL"}) {
        const IpcReply reply = earlier(
            fmt::format(R"("symbolId":"{}","timeframe":"1m","limit":10,"sessionKey":"full")", symbol));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(pagetest::header(bytes(reply.body)).reason, 3u) << symbol;
    }
    // With no room left the provider isn't asked at all.
    EXPECT_EQ(gamma->history_count(), 0);
}

// Both providers hold the same bars, so only the name of the source differs. Joining pages of two
// sources would mix their prices in one chart, so the request fails and the session keeps its five
// bars.
TEST_F(EarlierPages, APageFromAnotherSourceAsksForAReload) {
    alpha->set_bars(daily(40));
    beta->set_bars(daily(40));
    load("US:NASDAQ:AAPL", "1d", 5);
    ASSERT_TRUE(state->hub->prefer_chart_source(kx_model::Market::Us, "beta"));
    const IpcReply reply = earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, R"({"code":"HISTORY","message":"CHART_SOURCE_CHANGED","retryAfterMs":null})");
    // The older command sends the bare message as a JSON string, without the object that carries
    // code and retryAfterMs.
    const IpcReply block =
        earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":10)", "fetch_earlier_bars_binary");
    EXPECT_EQ(block.body, R"("CHART_SOURCE_CHANGED")");
    with_session("main-pane", [](chart::ChartSession& s) { EXPECT_EQ(s.bars.size(), 5u); });
}

TEST_F(EarlierPages, ALookAheadPrefetchesTwoPagesForCryptoMinutesAndOneForUsMinutes) {
    struct Case {
        const char* symbol;
        std::shared_ptr<testkit::FakeAdapter> source;
        std::size_t pages;
    };
    // Both sources end nine minutes after kRegular. The load takes minutes 5 to 9 and the page
    // minutes 1 to 4, so `first` is 10:01 New York in both cases, with enough older bars for the
    // prefetches.
    gamma->set_bars(minutes(kRegular - 200 * kMinuteMs, 210, 10));
    alpha->set_bars(minutes(kRegular - 25 * kMinuteMs, 35, 10));
    for (const Case& c : {Case{"CRYPTO:BINANCE:BTCUSDT", gamma, 2}, Case{"US:NASDAQ:AAPL", alpha, 1}}) {
        load(c.symbol, "1m", 5);
        const IpcReply reply =
            earlier(fmt::format(R"("symbolId":"{}","timeframe":"1m","limit":4,"lookahead":2)", c.symbol));
        ASSERT_TRUE(reply.ok) << reply.body;
        const auto page = decode_page(reply.body);
        ASSERT_EQ(page.bars.size(), 4u) << c.symbol;
        const std::int64_t first = page.bars.front().time;
        // The load and the page itself don't go out at idle priority, so this picks out the
        // prefetches alone.
        const auto idle = [&] {
            std::vector<dh::BarRequest> out;
            for (const auto& [request, priority] : c.source->history_requests()) {
                if (priority == dh::RequestPriority::Idle)
                    out.push_back(request);
            }
            return out;
        };
        // Must come before the requests are counted: a prefetch still running could add one
        // afterwards. It also clears the key for the next case's load.
        ASSERT_TRUE(let_go("main-pane")) << c.symbol;
        const auto requests = idle();
        ASSERT_EQ(requests.size(), c.pages) << c.symbol;
        std::vector<std::int64_t> ends;
        for (const auto& r : requests)
            ends.push_back(r.to_ms.value_or(0));
        // Sorted from the newest end to the oldest, so the comparison doesn't depend on the order
        // in which the requests were made.
        std::sort(ends.begin(), ends.end(), std::greater<>());
        // Each request ends one millisecond before the bar it should stop short of. The first ends
        // just before 10:01; the second skips the four minutes of the first and ends just before
        // 09:57.
        std::vector<std::int64_t> expected{first - 1};
        if (c.pages == 2)
            expected.push_back(first - 4 * kMinuteMs - 1);
        EXPECT_EQ(ends, expected) << c.symbol;
    }
}

// Flat four-hour bars, six a day without gaps, so a page of 50 spans 200 hours.
std::vector<Bar> four_hours(int n) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(flat(kDay0 + i * 4 * 3'600'000LL, 100.0 + i));
    return out;
}

TEST_F(EarlierPages, PagesWithoutABarOfTheChartsHoursAreWalkedOverUpToALimit) {
    // Crypto bars have no regular session: a regular-hours filter keeps none of them, so the
    // walk goes on page after page until the history ends or the walk's limit is reached.
    struct Case {
        // Also the session key of the case, so the names must differ.
        const char* name;
        const char* symbol; // one per case: nothing of it is stored before
        int stored;
        std::optional<std::string_view> boundary;
        std::string expected; // the error text, or empty for the empty page of `reason`
        std::uint32_t reason;
        int fetches;
    };
    const std::vector<Case> cases = {
        // 40 pages of 8 1/3 days each would reach back 333 days: the fourth crosses 31 days.
        {"the walk's limit", "CRYPTO:BINANCE:BTCUSDT", 2010, std::nullopt,
         fmt::format("no bar of the chart's trading hours in the 31 days before {}",
                     kDay0 + 2000 * 4 * 3'600'000LL),
         0, 4},
        {"the start of history", "CRYPTO:BINANCE:ETHUSDT", 110, dh::history_boundary_start, "", 1, 3},
        {"nothing older, no boundary", "CRYPTO:BINANCE:SOLUSDT", 110, std::nullopt, "", 5, 3},
    };
    for (const auto& c : cases) {
        auto stored = four_hours(c.stored);
        gamma->set_bars(stored);
        gamma->set_history_boundary(c.boundary);
        const std::string key = c.name;
        // The session holds the last ten bars. Of 110 stored bars, 100 are older: two pages of 50
        // are fetched and filtered away, and the third fetch finds nothing, hence three fetches.
        // Of 2010 bars, 2000 are older, so the 31-day limit ends the walk first: three pages reach
        // back 25 days, the fourth 33 1/3.
        install(key, c.symbol, kx_model::Timeframe::H4, std::vector<Bar>(stored.end() - 10, stored.end()),
                chart::SessionFilterMode::regular_hours(), std::nullopt, "gamma");
        // The adapter is shared by all cases and its count keeps growing, so each case measures
        // its own difference.
        const int before = gamma->history_count();
        const IpcReply reply = earlier(
            fmt::format(R"("symbolId":"{}","timeframe":"4h","limit":50,"sessionKey":"{}")", c.symbol, key));
        EXPECT_EQ(gamma->history_count() - before, c.fetches) << c.name;
        // Reaching the limit is an error, because older bars may still exist; reaching the end of
        // the history is a normal empty page with its reason.
        if (c.expected.empty()) {
            ASSERT_TRUE(reply.ok) << c.name << ": " << reply.body;
            EXPECT_EQ(pagetest::header(bytes(reply.body)).reason, c.reason) << c.name;
        } else {
            EXPECT_FALSE(reply.ok) << c.name;
            EXPECT_EQ(reply.body,
                      R"({"code":"HISTORY","message":")" + c.expected + R"(","retryAfterMs":null})")
                << c.name;
        }
        // Whether the walk fails or ends empty, nothing it passed over is added to the session.
        with_session(key, [&](chart::ChartSession& s) { EXPECT_EQ(s.bars.size(), 10u) << c.name; });
    }
}

TEST_F(EarlierPages, ARegularHoursChartWalksBackOverAPageOfPreMarketBars) {
    // Monday's last three regular minutes (15:57 to 15:59 New York), Tuesday's pre-market
    // minutes 09:27 to 09:29, then the chart's bars from the open at 09:30.
    const std::int64_t open = kRegular - 30 * kMinuteMs;
    // One day before Tuesday's open is Monday's open at 09:30; 390 minutes of regular trading
    // later it is 16:00.
    const std::int64_t monday_close = open - kDayMs + 390 * kMinuteMs;
    auto monday = minutes(monday_close - 3 * kMinuteMs, 3, 20);
    auto pre = minutes(open - 3 * kMinuteMs, 3, 30);
    auto held = minutes(open, 5, 40);
    std::vector<Bar> all = monday;
    all.insert(all.end(), pre.begin(), pre.end());
    all.insert(all.end(), held.begin(), held.end());
    alpha->set_bars(all);
    install("r", "US:NASDAQ:AAPL", kx_model::Timeframe::M1, held, chart::SessionFilterMode::regular_hours());
    // The limit equals the number of pre-market bars, so the first fetch brings nothing but bars
    // the filter drops, and the command has to fetch again from before them.
    const IpcReply reply =
        earlier(R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1m","limit":3,"sessionKey":"r")");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto page = decode_page(reply.body);
    EXPECT_EQ(page.bars, monday);
    // `before` is still the first bar the chart holds, not the pre-market bar where the second
    // fetch started.
    EXPECT_EQ(page.header.before, open);
    // The pre-market page, then Monday's.
    EXPECT_EQ(alpha->history_count(), 2);
    // The pre-market bars are left out of the session too, so Monday's last minute is directly
    // followed by Tuesday's open.
    with_session("r", [&](chart::ChartSession& s) {
        std::vector<Bar> expected = monday;
        expected.insert(expected.end(), held.begin(), held.end());
        EXPECT_EQ(s.bars, expected);
    });
}

TEST_F(EarlierPages, AChartServedFromTheCacheIsPagedFromTheStoreAloneWithoutPrefetch) {
    const auto all = minutes(kRegular, 30, 10);
    // Stores the 20 bars before the session's first one under "alpha", the source that install
    // gives the session by default. The two must agree for the page to be found.
    ASSERT_TRUE(state->bars->merge_history_page(
        "alpha", charttest::sym("CRYPTO:BINANCE:ETHUSDT"), kx_model::Timeframe::M1,
        std::vector<Bar>(all.begin(), all.begin() + 20), all[20].time, {}, {}, 0));
    // gamma could deliver every bar, so the count of zero at the end shows that it wasn't asked,
    // not that it had nothing.
    gamma->set_bars(all);
    // The cache notice is what marks this session as served from the cache.
    install("c", "CRYPTO:BINANCE:ETHUSDT", kx_model::Timeframe::M1,
            std::vector<Bar>(all.begin() + 20, all.end()), {}, "cache:1709650000000");
    const IpcReply reply = earlier(
        R"("symbolId":"CRYPTO:BINANCE:ETHUSDT","timeframe":"1m","limit":5,"sessionKey":"c","lookahead":3)");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto page = decode_page(reply.body);
    EXPECT_EQ(page.bars, std::vector<Bar>(all.begin() + 15, all.begin() + 20));
    EXPECT_NE(page.meta.find(R"("fromCache":true)"), std::string::npos) << page.meta;
    // The request had a look-ahead of 3. Waiting until the session is released makes sure a
    // prefetch, had one been started, would show in the counts below.
    ASSERT_TRUE(let_go("c"));
    EXPECT_EQ(gamma->history_count(), 0);
    EXPECT_EQ(alpha->history_count(), 0);
}

TEST_F(EarlierPages, AReloadWhileThePageIsFetchedEndsWithReasonFourAndNoPrefetch) {
    gamma->set_bars(minutes(kRegular, 60, 10));
    load("CRYPTO:BINANCE:BTCUSDT", "1m", 10);
    // The closed gate holds the history request inside the adapter, which keeps the page
    // unfinished while the session is reloaded.
    gamma->close_gate();
    // The load has already made requests, so the count is taken after it.
    const int before = gamma->history_count();
    auto pending = start("fetch_earlier_chart_page",
                         R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m","limit":5,"lookahead":2})");
    // Wait until the request has reached the adapter. If the reload came first, the command would
    // find no matching series at its start, and the check after the fetch would go untested.
    ASSERT_TRUE(eventually([&] { return gamma->history_count() > before; }));
    // Starting a load empties the session and outdates the page under way. Its bars belong to the
    // earlier load, so they must not be put into the new one.
    state->chart_sessions.begin_load("main-pane", state->next_id);
    gamma->open_gate(1000);
    const IpcReply reply = pending->wait();
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body.size(), 48u);
    EXPECT_EQ(pagetest::header(bytes(reply.body)).reason, 4u);
    with_session("main-pane", [](chart::ChartSession& s) { EXPECT_TRUE(s.bars.empty()); });
    ASSERT_TRUE(let_go("main-pane"));
    // The one additional request is the page itself; the look-ahead of 2 adds none once the page
    // has been dropped.
    EXPECT_EQ(gamma->history_count(), before + 1);
}

// Indicators the way a computed chart holds them.
void add_indicators(chart::ChartSession& s, std::initializer_list<std::uint64_t> periods) {
    for (const auto period : periods)
        s.indicators.emplace_back(
            *kx_math::IndicatorRegistry::create(kx_math::spec::Sma{period, kx_math::PriceSource::Close}));
    chart::rebuild_indicator_columns(s);
}

// The compressed page of testdata/packets/page_compressed.bin, which the interface's decoder
// test reads (NUVOR_WRITE_GOLDEN=1 rewrites it): a daily chart of flat bars (close 100) with
// six SMAs, whose 200-bar prefix page carries an indicator block above 8192 bytes.
TEST_F(EarlierPages, ALargeIndicatorBlockIsCompressedWhenTheInterfaceAcceptsIt) {
    // With equal closes each finished average is exactly 100, so the values can be compared with
    // == and the golden bytes stay the same from run to run.
    alpha->set_bars(daily(410, 100.0, true));
    // The compressed page first, while nothing of the series is stored yet.
    for (const bool accept : {true, false}) {
        const std::string key = accept ? "z" : "plain";
        load("US:NASDAQ:AAPL", "1d", 5, key);
        // The indicators have to be in the session before the page is requested, since the page
        // brings values for the ones it finds there.
        with_session(key, [](chart::ChartSession& s) { add_indicators(s, {2, 3, 4, 5, 6, 7}); });
        const IpcReply reply = earlier(fmt::format(
            R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":200,"sessionKey":"{}","acceptCompression":{})",
            key, accept));
        ASSERT_TRUE(reply.ok) << reply.body;
        const auto page = decode_page(reply.body);
        // Bit 1 is set in both replies; bit 2 is added when the indicator block is compressed.
        EXPECT_EQ(page.header.flags, accept ? 3u : 1u);
        ASSERT_EQ(page.bars.size(), 200u);
        const auto items = pagetest::split_bundle(page.indicators);
        ASSERT_EQ(items.size(), 6u);
        std::size_t period = 2;
        for (const auto& item : items) {
            // The new values, then the old ones the longer history completed.
            EXPECT_EQ(item.bar_count, 200u + std::min<std::size_t>(period - 1, 5));
            ASSERT_EQ(item.columns.size(), 1u);
            const auto& values = item.columns[0].values;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Nothing older than the page is known, so an average of p bars has no value for
                // its first p - 1 bars: for SMA 7 the values 0 to 5 are NaN and value 6 is the
                // first 100.
                if (i + 1 < period)
                    EXPECT_TRUE(std::isnan(values[i]));
                else
                    EXPECT_EQ(values[i], 100.0);
            }
            ++period;
        }
        if (!accept) {
            // Six columns of at least 200 doubles are 9600 bytes or more, above the threshold of
            // 8192. So the block was large enough to compress, and only the request's
            // acceptCompression kept it plain.
            EXPECT_GT(page.header.indicator_length, chart_page::kCompressAbove);
            continue;
        }
        EXPECT_LT(page.header.indicator_length, chart_page::kCompressAbove);
        // Only the compressed reply is compared byte for byte, so any change to the header, the
        // meta text or the compression shows up here.
        goldentest::expect_golden("packets/page_compressed.bin", reply.body);
    }
}

} // namespace
} // namespace nuvor_desktop::chart_earlier_command_test
