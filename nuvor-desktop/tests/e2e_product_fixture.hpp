#pragma once
// The product walk's fixture, shared by the walk and its benchmarks: one loopback world, the
// program started on the walk's folder with its standard error kept, the desktop's notifications
// on a private session bus and a webhook receiver.

#include "e2e_support.hpp"
#include "e2e_world.hpp"
#include "kx_model/json.hpp"
#include "notification_server.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace nuvor_desktop::e2e_product_test {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace chr = std::chrono;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr const char* kBtc = "CRYPTO:BINANCE:BTCUSDT";
constexpr const char* kEth = "CRYPTO:BINANCE:ETHUSDT";
constexpr const char* kAapl = "US:NASDAQ:AAPL";
constexpr const char* kMoutai = "CN:SSE:600519";
// The trade plan's entry on BTCUSDT, above every price the walk pushed before it.
constexpr double kEntry = 40200;
constexpr const char* kSecret = "s3cret-walk-66";
// The signal's title on the desktop and in the webhook: its kind, then the plan's name.
constexpr const char* kSignalTitle = "\u505a\u591a\u9996\u4ed3 \u00b7 Long entry \u00b7 Walk breakout";

inline std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-product" / name;
}

// The poll prelude, the page hook as `h`, `q` for an element and `buffer()` for the active
// pane's bars as the engine holds them.
inline const std::string kPage =
    std::string(e2e::kPagePoll) + e2e::kPageFields +
    "const h = window.__NUVOR_TEST__; const q = (s) => document.querySelector(s);"
    "const buffer = () => q('.kx-pane.active .kx-pane-plot').__kxEngine.buffer;";

// Does `push` again and again until `done` holds (within the patience): a stream that the hub
// replaces while it settles drops what reached the replaced connection.
inline bool push_until(const std::function<void()>& push, const std::function<bool()>& done) {
    for (const auto end = chr::steady_clock::now() + chr::milliseconds(e2e::kPatienceMs);
         chr::steady_clock::now() < end;) {
        push();
        if (done())
            return true;
        std::this_thread::sleep_for(chr::milliseconds(250));
    }
    return false;
}

class E2eProduct : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::remove(errors_);
        // The server's bus is for the walk's programs only: the process keeps its own address for
        // the other walks' programs, and its display, which starting the bus takes away.
        bus_ = test_support::use_private_session_bus();
        for (const auto& [name, value] : outer_) {
            if (value)
                g_setenv(name, value->c_str(), TRUE);
            else
                g_unsetenv(name);
        }
        receiver_.set_default(testkit::HttpReply::json(R"({"ok":true})"));
    }

    // The program on the walk's folder; a first start pictures the legal notice it shows alone.
    std::unique_ptr<e2e::Program> start(bool fresh) {
        auto env = world_.environment();
        // The desktop's notifications go to the fake server's private bus; the accessibility
        // bridge, which has no service there, stays off.
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_);
        env.emplace_back("NO_AT_BRIDGE", "1");
        auto p = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, env, errors_);
        if (fresh) {
            EXPECT_TRUE(p->wait_legal_notice()) << "an empty folder shows no legal notice first";
            EXPECT_TRUE(e2e::screenshot(*p, shot("0-legal-notice.png")));
        }
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        return p;
    }

    // Runs `body` in the main window's page with the prelude; the answer's value (null on failure,
    // which is reported).
    static json::Value run(e2e::Program& p, const std::string& body, const std::string& window = "main") {
        const std::string r = p.eval(kPage + body, e2e::kStepMs, window);
        const json::Value v = e2e::ok_of(r);
        EXPECT_FALSE(v.is_null()) << r;
        return v;
    }

    // Opens `symbol` on `tf` in the active pane as its controls do and waits until it is ready.
    static json::Value open(e2e::Program& p, const std::string& symbol, const std::string& tf) {
        return run(p, fmt::format("h.open('{0}', '{1}');"
                                  "return await h.waitFor('{0}', '{1}', 'ready', " NUVOR_E2E_PATIENCE ");",
                                  symbol, tf));
    }

    // Whether the active pane shows `symbol` with its newest bar at `time` and `close`, live.
    static bool shows(e2e::Program& p, const std::string& symbol, std::int64_t time, double close) {
        return p.eval(kPage +
                      fmt::format("const r = h.pane(); return r.symbolId === '{}' && r.status === 'LIVE'"
                                  " && r.last.time === {} && r.last.close === {}",
                                  symbol, time, close)) == R"({"ok":true})";
    }

    // The closes of the active pane's bars at `times`, as shown.
    static json::Value closes_at(e2e::Program& p, const std::vector<std::int64_t>& times) {
        std::string list;
        for (std::int64_t t : times)
            list += fmt::format("{}{}", list.empty() ? "" : ",", t);
        return run(p, "return [" + list + "].map(t => h.candle(t)?.close ?? null)");
    }

    // Streams a Binance kline of `code` at `close` for the current minute until the pane shows
    // it; then closes that minute at `closed` and waits until the pane shows the closed bar. The
    // REST minutes before it are served as the exchange serves them once they have ended.
    void crypto_live(e2e::Program& p, const std::string& code, const std::string& symbol, double close,
                     double closed) {
        std::int64_t m = 0;
        const auto bar = [&](double c, double volume) {
            const kx_model::Bar b = kline(code, c, volume);
            m = b.time;
            return b;
        };
        EXPECT_TRUE(push_until(
            [&] {
                world_.binance.ws().broadcast(
                    testkit::BinanceFake::kline_frame(code, "1m", bar(close, 2.5), false));
            },
            [&] { return shows(p, symbol, m, close); }))
            << code << " never showed the streamed bar: " << p.eval(kPage + "return h.pane()");
        kx_model::Bar last{};
        EXPECT_TRUE(push_until(
            [&] {
                last = bar(closed, 3.5);
                world_.binance.ws().broadcast(testkit::BinanceFake::kline_frame(code, "1m", last, true));
            },
            [&] { return shows(p, symbol, m, closed); }))
            << code << " never showed the closed bar: " << p.eval(kPage + "return h.pane()");
        world_.closed_on_stream(code, last);
    }

    // The walk's trade plan, saved through the editor on the open BTCUSDT 1m chart: a long entry
    // above kEntry with one target; the Trade Desk shows its card. The saved plan's name.
    static json::Value save_breakout_plan(e2e::Program& p) {
        return run(
            p, fmt::format(
                   "q('.kx-new-plan-btn').click();"
                   "await until(() => q('.kx-plan-editor [data-field=\"entry-price\"]'), 'no editor');"
                   "put('[data-field=\"entry-cmp\"]', 'GT'); put('[data-field=\"entry-price\"]', '{}');"
                   "put('[data-field=\"name\"]', 'Walk breakout');"
                   "q('[data-action=\"addTp\"]').click();"
                   "await until(() => q('[data-field=\"tp0-price\"]'), 'no target');"
                   "q('[data-action=\"save\"]').click();"
                   "await until(async () => (await ipc('list_trade_plans', {{}})).length === 1, 'not saved');"
                   "document.dispatchEvent(new KeyboardEvent('keydown', {{key: 'Escape'}}));"
                   "await until(() => !q('.kx-plan-editor'), 'the editor stays');"
                   "q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]').click();"
                   "await until(() => q('.kx-plan-status'), 'no card');"
                   "return (await ipc('list_trade_plans', {{}}))[0].plan.name",
                   kEntry));
    }

    // Streams BTCUSDT below the entry until the saved plan's card reads armed ("waiting for
    // entry"): its worker has heard the market.
    bool arm(e2e::Program& p) {
        return push_until(
            [&] { btc(kEntry - 60); },
            [&] {
                return p.eval(kPage +
                              "return q('.kx-plan-status').textContent === '\u7b49\u5f85\u5165\u573a'") ==
                       R"({"ok":true})";
            });
    }

    // A BTCUSDT kline of the current minute closing at `close`, on the stream.
    void btc(double close) {
        world_.binance.ws().broadcast(
            testkit::BinanceFake::kline_frame("BTCUSDT", "1m", kline("BTCUSDT", close, 2.5), false));
    }

    // A kline of `code` for the current minute closing at `c`, the REST minutes before it served.
    kx_model::Bar kline(const std::string& code, double c, double volume) {
        const std::int64_t now = e2e::unix_now_ms();
        const std::int64_t m = now - now % kMinuteMs;
        const double base = world_.serve_minutes_before(code, m);
        return kx_model::Bar{m, base, std::max(base, c) + 5, std::min(base, c) - 15, c, volume};
    }

    // Shows 600519 on 1d with `mode` and checks that the drawings of `drawn` ([kind, [anchor
    // time, …]] each) are on it, each anchor on the close of the bar it was drawn on.
    static void expect_on_their_candles(e2e::Program& p, const json::Value& drawn, const std::string& mode) {
        run(p, fmt::format("h.open('{0}', '1d'); h.setAdjustment('{1}');"
                           "await h.waitFor('{0}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                           "await until(() => h.drawings().ready && h.drawings().stored.length === 2,"
                           " 'the drawings did not come back'); return true",
                           kMoutai, mode));
        const std::string reading =
            p.eval(e2e::drawings_reading(
                       "r.length === 2 && r.every(d => d[1].every(a => a[1] && Math.abs(a[2] - 1) < 1e-6))"),
                   e2e::kStepMs);
        const json::Value r = e2e::ok_of(reading);
        ASSERT_TRUE(r.is_array() && drawn.is_array()) << reading;
        ASSERT_EQ(r.as_array().size(), drawn.as_array().size()) << reading;
        for (std::size_t d = 0; d < r.as_array().size(); ++d) {
            const auto& shown = r.as_array()[d].as_array();
            const auto& made = drawn.as_array()[d].as_array();
            EXPECT_EQ(shown[0].as_string(), made[0].as_string()) << reading;
            ASSERT_EQ(shown[1].as_array().size(), made[1].as_array().size()) << reading;
            for (std::size_t i = 0; i < shown[1].as_array().size(); ++i) {
                const auto& a = shown[1].as_array()[i].as_array();
                EXPECT_EQ(a[0].as_number(), made[1].as_array()[i].as_number()) << reading;
                EXPECT_TRUE(a[1].as_bool()) << "an anchor off the bars: " << reading;
                EXPECT_NEAR(a[2].is_number() ? a[2].as_number() : 0, 1.0, 1e-6) << reading;
            }
        }
    }

    fs::path home_;
    const fs::path errors_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-stderr.txt";
    e2e::World world_{e2e::unix_now_ms()};
    // The process's session bus address and display before the notification server's bus.
    const std::vector<std::pair<const char*, std::optional<std::string>>> outer_ = [] {
        std::vector<std::pair<const char*, std::optional<std::string>>> out;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
            const char* v = g_getenv(name);
            out.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        return out;
    }();
    test_support::FakeNotificationServer notifications_;
    std::string bus_;
    testkit::HttpServer receiver_;
};

} // namespace nuvor_desktop::e2e_product_test
