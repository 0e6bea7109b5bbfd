// A watcher's streamed quotes end to end: the program's test build under an X server with the
// built-in sources' public endpoints on loopback services (the Yahoo chart service and its TLS
// price streamer, the Binance REST service and its spot stream). A page watches AAPL and
// BTCUSDT as the watchlist does (a viewport and a quote subscription on a channel of its own);
// the streamers' prices reach it with the day's base (the crypto one from the watchlist
// poller's next pass). After the page is reloaded, the new page's channel carries the next
// prices, and the old page's subscription, whose channel has the same number on the new page,
// delivers nothing there.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_model/json.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/yahoo_streamer.hpp"

namespace nuvor_desktop::e2e_watcher_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace chr = std::chrono;

constexpr std::int64_t kDayMs = 86'400'000;
// The channel number both pages give their quote channel: above any the interface takes first.
constexpr int kChannel = 400;

// Waits on a service's state, looking again every 50 ms; false after the patience.
bool wait_for(const std::function<bool()>& done) {
    for (const auto end = chr::steady_clock::now() + chr::milliseconds(e2e::kPatienceMs);
         chr::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(chr::milliseconds(50));
    }
    return done();
}

// Registers the page's quote callback under kChannel (the numbers below are given back) and
// subscribes `watcher` to AAPL and BTCUSDT on it; the deliveries collect in window.__e2eQuotes.
std::string watch(const std::string& watcher) {
    return fmt::format(
        "const bridge = window.__NUVOR_IPC__; const got = []; window.__e2eQuotes = got;"
        "let id = 0; while (id < {0}) {{ id = bridge.transformCallback((d) => got.push(d));"
        " if (id < {0}) bridge.unregisterCallback(id); }}"
        "if (id !== {0}) throw new Error('callback ' + id);"
        "await ipc('set_watchlist_viewport', {{watcherId: '{1}',"
        " symbolIds: ['US:NASDAQ:AAPL', 'CRYPTO:BINANCE:BTCUSDT']}});"
        "await ipc('subscribe_watchlist_quotes', {{watcherId: '{1}', onQuote: '__CHANNEL__:{0}'}});"
        "return id",
        kChannel, watcher);
}

// Whether the page's channel delivered a quote of each symbol at its price with a day base.
std::string delivered(double aapl, double btc) {
    return fmt::format(
        "const has = (s, p) => window.__e2eQuotes.some((d) => d.message && d.message.symbol === s"
        " && d.message.last === p && d.message.facts.dayBase);"
        "return has('US:NASDAQ:AAPL', {}) && has('CRYPTO:BINANCE:BTCUSDT', {})",
        aapl, btc);
}

// Waits until the page's channel delivered a quote of each symbol at its price with a day base;
// the quotes and the indices of every delivery. A pushed crypto price gets its day base from the
// watchlist poller's next pass, which publishes it again.
std::string quotes_at(double aapl, double btc) {
    return fmt::format("const find = (s, p) => window.__e2eQuotes.map((d) => d.message)"
                       ".find((q) => q && q.symbol === s && q.last === p && q.facts.dayBase);"
                       "await until(() => find('US:NASDAQ:AAPL', {0}) && find('CRYPTO:BINANCE:BTCUSDT', {1}),"
                       " 'no streamed quotes: ' + JSON.stringify(window.__e2eQuotes));"
                       "return [find('US:NASDAQ:AAPL', {0}), find('CRYPTO:BINANCE:BTCUSDT', {1}),"
                       " window.__e2eQuotes.map((d) => d.index)]",
                       aapl, btc);
}

class E2eWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-watcher-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        e2e::serve_btcusdt(binance_, days_, started_);
    }

    std::unique_ptr<e2e::Program> start() {
        auto p = std::make_unique<e2e::Program>(
            NUVOR_E2E_PROGRAM, home_,
            e2e::source_environment(
                {yahoo_.base_url(), streamer_.url(), binance_.rest_url(), binance_.stream_url(), {}}));
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        return p;
    }

    // Both sources stream once a watcher shows a symbol of theirs.
    bool streaming() {
        const bool yahoo = wait_for([&] {
            const auto frames = streamer_.subscriptions();
            return std::any_of(frames.begin(), frames.end(),
                               [](const std::string& f) { return f.find("AAPL") != std::string::npos; });
        });
        const bool binance = wait_for([&] {
            const auto frames = binance_.ws().received();
            return std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
                return f.find("btcusdt@ticker") != std::string::npos;
            });
        });
        return yahoo && binance;
    }

    // Pushes a price of each symbol until the page's async function `check` answers true.
    bool push_until(e2e::Program& p, float aapl, double btc, const std::string& check) {
        return pusher_.push_until(
            aapl, btc, [&] { return p.eval(std::string(e2e::kPagePoll) + check) == R"({"ok":true})"; });
    }

    // What the page's channel and the streamers saw, for a failure's message.
    std::string seen(e2e::Program& p) {
        std::string out =
            p.eval("return window.__e2eQuotes.map((d) => d.message &&"
                   " [d.message.symbol, d.message.last, d.message.facts.dayBase, d.message.source])");
        for (const auto& f : streamer_.subscriptions())
            out += "\nyahoo: " + f;
        for (const auto& f : binance_.ws().received())
            out += "\nbinance: " + f;
        return out + fmt::format("\nconnections: yahoo {}, binance {}", streamer_.connections(),
                                 binance_.ws().open_connections());
    }

    // The day bases the quotes must carry: AAPL's close of the day before its quote's day, and
    // BTCUSDT's open at the UTC midnight that starts its quote's day.
    void expect_day_bases(const json::Value& quotes) {
        ASSERT_TRUE(quotes.is_array()) << json::to_text(quotes);
        const auto& daily = yahoo_.daily();
        const json::Value* aapl = quotes.as_array().at(0).find("facts")->find("dayBase");
        ASSERT_TRUE(aapl && aapl->is_object()) << json::to_text(quotes);
        EXPECT_EQ(aapl->find("price")->as_number(), daily[daily.size() - 2].close) << json::to_text(quotes);
        const json::Value* btc = quotes.as_array().at(1).find("facts")->find("dayBase");
        ASSERT_TRUE(btc && btc->is_object()) << json::to_text(quotes);
        const std::int64_t midnight = pusher_.btc_time() - pusher_.btc_time() % kDayMs;
        const auto day = std::find_if(days_.begin(), days_.end(),
                                      [&](const kx_model::Bar& b) { return b.time == midnight; });
        ASSERT_NE(day, days_.end());
        EXPECT_EQ(btc->find("price")->as_number(), day->open) << json::to_text(quotes);
    }

    fs::path home_;
    const std::int64_t started_ = e2e::unix_now_ms();
    const std::vector<kx_model::Bar> days_ = e2e::btc_days(started_);
    e2e::YahooService yahoo_{started_};
    testkit::YahooStreamer streamer_{testkit::YahooStreamer::Tls::On};
    testkit::BinanceFake binance_;
    e2e::PricePusher pusher_{yahoo_, streamer_, binance_};
};

TEST_F(E2eWatcher, StreamedQuotesReachOnlyTheCurrentPagesChannel) {
    auto program = start();
    ASSERT_TRUE(program->alive());
    ASSERT_NE(program->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")")
                  .find("\"ok\""),
              std::string::npos);
    // Both sources switched on at their public endpoints; AAPL's days loaded by a chart of them.
    EXPECT_EQ(program->eval(std::string(e2e::kPagePoll) +
                            "for (const providerId of ['us-equities', 'binance'])"
                            " await ipc('update_provider_config', {providerId, enabled: true});"
                            "const h = window.__NUVOR_TEST__; h.open('US:NASDAQ:AAPL', '1d');"
                            "const r = await h.waitFor('US:NASDAQ:AAPL', '1d', 'ready', " NUVOR_E2E_PATIENCE
                            ");"
                            "return r.count > 0"),
              R"({"ok":true})");

    {
        SCOPED_TRACE("the first page's watcher receives both streamed prices with their day bases");
        EXPECT_EQ(program->eval(std::string(e2e::kPagePoll) + watch("main:e2e-first")),
                  fmt::format(R"({{"ok":{}}})", kChannel));
        ASSERT_TRUE(streaming());
        ASSERT_TRUE(push_until(*program, 187.25f, 41234.5, delivered(187.25, 41234.5))) << seen(*program);
        const std::string got = program->eval(std::string(e2e::kPagePoll) + quotes_at(187.25, 41234.5));
        const json::Value quotes = e2e::ok_of(got);
        ASSERT_TRUE(quotes.is_array()) << got;
        expect_day_bases(quotes);
    }

    {
        SCOPED_TRACE("a reloaded page's own channel carries the next prices, the old page's nothing");
        // Evaluated in one step: the reply leaves before the reload runs. (A step that stores its
        // result for a later read could find the new page there instead.)
        ASSERT_EQ(
            program->eval_now("window.__e2eOldPage = true; setTimeout(() => location.reload(), 0); true"),
            "true");
        ASSERT_TRUE(program->wait_until(
            "!window.__e2eOldPage && !!(window.__NUVOR_TEST__ && document.querySelector('.kx-pane'))"));
        // The new page takes the old channel's number without subscribing on it yet: prices the old
        // page's subscription still sends would land there.
        ASSERT_EQ(program->eval("const bridge = window.__NUVOR_IPC__; const stray = [];"
                                "window.__e2eStray = stray;"
                                "let id = 0; while (id < " +
                                std::to_string(kChannel) +
                                ") { id = bridge.transformCallback((d) => stray.push(d));"
                                " if (id < " +
                                std::to_string(kChannel) + ") bridge.unregisterCallback(id); }" +
                                "return id"),
                  fmt::format(R"({{"ok":{}}})", kChannel));
        // The hub took the next prices: the new page's viewport answers them from its quotes.
        EXPECT_TRUE(push_until(*program, 188.5f, 41300.25,
                               "const q = await ipc('set_watchlist_viewport', {watcherId: 'main:e2e-probe',"
                               " symbolIds: ['US:NASDAQ:AAPL', 'CRYPTO:BINANCE:BTCUSDT']});"
                               "return q.length === 2 && q[0].last === 188.5 && q[1].last === 41300.25"));

        // The new page's watcher on a later channel number.
        const std::string second =
            fmt::format("const bridge = window.__NUVOR_IPC__; const got = []; window.__e2eQuotes = got;"
                        "const id = bridge.transformCallback((d) => got.push(d));"
                        "await ipc('subscribe_watchlist_quotes', {{watcherId: 'main:e2e-probe',"
                        " onQuote: '__CHANNEL__:' + id}});"
                        "return id");
        const json::Value channel = e2e::ok_of(program->eval(std::string(e2e::kPagePoll) + second));
        ASSERT_TRUE(channel.is_number());
        EXPECT_GT(channel.as_number(), kChannel);
        ASSERT_TRUE(push_until(*program, 189.75f, 41400.75, delivered(189.75, 41400.75))) << seen(*program);
        const std::string got = program->eval(std::string(e2e::kPagePoll) + quotes_at(189.75, 41400.75));
        const json::Value quotes = e2e::ok_of(got);
        ASSERT_TRUE(quotes.is_array()) << got;
        expect_day_bases(quotes);
        // Numbered from 0 on the new channel, each delivery once (a price pushed again is a new
        // delivery).
        const auto& indices = quotes.as_array().at(2).as_array();
        for (std::size_t i = 0; i < indices.size(); ++i)
            EXPECT_EQ(indices[i].as_number(), static_cast<double>(i)) << got;
        EXPECT_EQ(program->eval("return window.__e2eStray"), R"({"ok":[]})");
    }

    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}

} // namespace
} // namespace nuvor_desktop::e2e_watcher_test
