// The first chart end to end, as a user meets it: the program (its test build, with the page
// hook) starts under an X server on a fresh data folder, the page switches the US source on and
// points it at a loopback Yahoo chart service, and the real interface opens AAPL on 1d and 5m,
// scrolls back, adds a moving average, is closed and started again on the same folder, and
// meets a rate-limited and a silent service. Screenshots of each state go to the build's
// screenshot folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "kx_model/json.hpp"
#include "testkit/connect_proxy.hpp"

namespace nuvor_desktop::e2e_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
using e2e::FixtureBar;
using e2e::Program;
using e2e::YahooService;
using namespace std::chrono;

constexpr const char* kAapl = "US:NASDAQ:AAPL";

fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e" / name;
}

// What the active pane shows, read back from the page.
struct Reading {
    std::string symbol, timeframe, state, status, banner, error;
    std::int64_t count = 0;
    std::int64_t first_time = 0, last_time = 0;
    double first_close = 0, last_close = 0;
};

const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* m = v.find(key);
    return m ? *m : none;
}

std::string text_of(const json::Value& v) {
    return v.is_string() ? v.as_string() : std::string();
}

double number_of(const json::Value& v) {
    return v.is_number() ? v.as_number() : 0.0;
}

Reading parse_reading(const std::string& text) {
    Reading r;
    auto doc = json::parse(text);
    if (!doc)
        return r;
    const json::Value& ok = member(*doc, "ok");
    if (!ok.is_object())
        return r;
    r.symbol = text_of(member(ok, "symbolId"));
    r.timeframe = text_of(member(ok, "timeframe"));
    r.state = text_of(member(ok, "state"));
    r.status = text_of(member(ok, "status"));
    r.banner = text_of(member(ok, "banner"));
    r.error = text_of(member(ok, "errorMsg"));
    r.count = static_cast<std::int64_t>(number_of(member(ok, "count")));
    r.first_time = static_cast<std::int64_t>(number_of(member(member(ok, "first"), "time")));
    r.first_close = number_of(member(member(ok, "first"), "close"));
    r.last_time = static_cast<std::int64_t>(number_of(member(member(ok, "last"), "time")));
    r.last_close = number_of(member(member(ok, "last"), "close"));
    return r;
}

class E2eTest : public ::testing::Test {
protected:
    // What the last start() met: onboarding passed with "Later", or none shown.
    std::string onboarding_;

    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
    }

    // Starts the program and waits for the interface and its hook.
    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(NUVOR_E2E_PROGRAM, home_, env_);
        const bool ready = p->wait_ready();
        EXPECT_TRUE(ready) << "the interface did not come up";
        // A first run opens onboarding; the walks pass it with its own "Later" button.
        if (ready) {
            onboarding_ =
                p->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
            EXPECT_TRUE(onboarding_ == R"({"ok":"passed"})" || onboarding_ == R"({"ok":"none"})")
                << onboarding_;
        }
        return p;
    }

    // Opens a chart in the active pane and waits until the pane is in `state`.
    Reading open(Program& p, const std::string& symbol, const std::string& tf, const std::string& state,
                 int timeout_ms = e2e::kPatienceMs) {
        const std::string r =
            p.eval(fmt::format("const h = window.__NUVOR_TEST__;"
                               "for (let i = 0; ; ++i) {{ try {{ h.open('{0}', '{1}'); break; }}"
                               " catch (e) {{ if (i > 100) throw e; await new Promise(f => "
                               "setTimeout(f, 50)); }} }}"
                               "return await h.waitFor('{0}', '{1}', '{2}', {3});",
                               symbol, tf, state, timeout_ms),
                   timeout_ms + (e2e::kStepMs - e2e::kPatienceMs));
        EXPECT_NE(r.find("\"ok\""), std::string::npos) << r;
        return parse_reading(r);
    }

    Reading pane(Program& p) { return parse_reading(p.eval("return window.__NUVOR_TEST__.pane()")); }

    // Waits until what the next start restores (the stored tabs and, where the core keeps
    // layouts, its session autosave) shows `symbol` on `tf`.
    static void expect_stored(Program& p, const std::string& symbol, const std::string& tf) {
        const std::string want = fmt::format(R"({{"symbolId":"{}","timeframe":"{}"}})", symbol, tf);
        const std::string r = p.eval(
            fmt::format("const h = window.__NUVOR_TEST__; const want = '{}';"
                        "for (const end = performance.now() + " NUVOR_E2E_PATIENCE
                        "; performance.now() < end;) {{ const s = await h.storedLayout();"
                        " const same = (x) => JSON.stringify(x) === want;"
                        " if (same(s.tabs) && (s.autosave === 'absent' || same(s.autosave))) return true;"
                        " await new Promise(f => setTimeout(f, 25)); }}"
                        "return await h.storedLayout()",
                        want));
        EXPECT_EQ(r, R"({"ok":true})") << "the layout was not stored";
    }

    // The restarted AAPL 1d chart came from the cache. Its load asked the service nothing: every
    // chart request of this start came after the pane first read as ready. What came after is
    // its live feed, which polls a custom endpoint every 3 s at any hour: each poll asks for the
    // five-day daily chart (the day's forming bar), and nothing else is asked. Only when an
    // opening passed since the fixture was made (the newest cached day is then more than a day
    // old) may a background sync ask for that same five-day chart before the chart is shown.
    static void expect_served_from_cache(Program& p, const YahooService& service, std::int64_t newest_day,
                                         std::int64_t started_at) {
        const std::string r = p.eval(
            fmt::format("{} const h = window.__NUVOR_TEST__; const key = 'chartReady:{}:1d';"
                        "await until(() => h.marks[key] > 0, 'no ready mark');"
                        "await until(() => ['POLL', 'LIVE'].includes(h.pane().status), 'no live poll');"
                        "return Math.floor(h.timeOrigin + h.marks[key])",
                        e2e::kPagePoll, kAapl));
        auto doc = json::parse(r);
        ASSERT_TRUE(doc && member(*doc, "ok").is_number()) << r;
        const auto ready_at = static_cast<std::int64_t>(member(*doc, "ok").as_number());
        const bool new_day = started_at - newest_day > 86'399'999;
        constexpr std::string_view five_day =
            "/v8/finance/chart/AAPL?interval=1d&range=5d&events=div%2Csplits";
        std::size_t polls = 0;
        for (const auto& asked : service.chart_log()) {
            if (asked.at < started_at)
                continue;
            EXPECT_EQ(asked.target, five_day) << "the restarted chart asked the service";
            EXPECT_TRUE(asked.at >= ready_at || new_day)
                << "asked " << asked.target << " " << ready_at - asked.at << " ms before the chart was ready";
            polls += asked.at >= ready_at ? 1 : 0;
        }
        EXPECT_GE(polls, 1u) << "the live feed reads as polled without a poll";
    }

    // The pane shows a run of the fixture's bars: consecutive, with their closes, up to the newest.
    static void expect_fixture_run(const Reading& r, const std::vector<FixtureBar>& fixture) {
        ASSERT_GT(r.count, 0) << r.symbol << " " << r.timeframe << " " << r.state << " " << r.status << " "
                              << r.banner << " " << r.error;
        std::int64_t first_index = -1, last_index = -1;
        for (std::size_t i = 0; i < fixture.size(); ++i) {
            if (fixture[i].time == r.first_time)
                first_index = static_cast<std::int64_t>(i);
            if (fixture[i].time == r.last_time)
                last_index = static_cast<std::int64_t>(i);
        }
        ASSERT_GE(first_index, 0) << "first bar " << r.first_time << " is not a fixture bar";
        ASSERT_GE(last_index, 0) << "last bar " << r.last_time << " is not a fixture bar";
        EXPECT_EQ(last_index + 1, static_cast<std::int64_t>(fixture.size())) << "the newest bar is missing";
        EXPECT_EQ(r.count, last_index - first_index + 1) << "bars missing or added inside the run";
        EXPECT_EQ(r.first_close, fixture[first_index].close);
        EXPECT_EQ(r.last_close, fixture[last_index].close);
    }

    fs::path home_;
    // Environment the programs start() starts get beside their home folders.
    std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(E2eTest, FirstChartAsAUserMeetsIt) {
    YahooService service(e2e::unix_now_ms());
    const std::vector<FixtureBar>& daily = service.daily();
    const std::vector<FixtureBar> five = service.intraday(5);

    Reading first_daily;
    {
        SCOPED_TRACE("first run on a fresh data folder");
        auto program = start();
        // A new user meets onboarding first; an empty folder has no source switched on.
        EXPECT_EQ(onboarding_, R"({"ok":"passed"})");
        EXPECT_EQ(
            program->eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                      "return [s.enabled, s.endpointUrl]",
                                      kx_adapters::yahoo::kProviderId, service.base_url())),
            fmt::format(R"({{"ok":[true,"{}"]}})", service.base_url()));

        first_daily = open(*program, kAapl, "1d", "ready");
        EXPECT_TRUE(e2e::screenshot(shot("1-aapl-1d.png")));
        {
            SCOPED_TRACE("the data sources manager, opened from the settings menu");
            // Waits on the page's state, polling it; throws `what` when it has not held within the
            // patience.
            const std::string until =
                "const until = async (f, what) => { for (const end = performance.now() + " NUVOR_E2E_PATIENCE
                "; performance.now() < end;) {"
                " const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 25)); }"
                " throw new Error(what); };";
            const std::string row = program->eval(
                until + fmt::format("document.querySelector('.kx-settings-btn').click();"
                                    "(await until(() => document.querySelector("
                                    "'[data-action=\"data-sources\"]'), 'no menu entry')).click();"
                                    "const row = await until(() => document.querySelector("
                                    "'.kx-source-row[data-provider=\"{}\"][data-health=\"healthy\"]'),"
                                    " 'no healthy row');"
                                    "return [row.dataset.url, row.querySelector('.kx-source-status')"
                                    ".textContent.startsWith('\u8fde\u63a5\u68c0\u6d4b\u901a\u8fc7')]",
                                    kx_adapters::yahoo::kProviderId),
                e2e::kStepMs);
            // The page speaks Chinese by default: the status reads "Connection check passed".
            EXPECT_EQ(row, fmt::format(R"({{"ok":["{}",true]}})", service.base_url()));
            EXPECT_GE(service.connection_checks(), 1u);
            EXPECT_TRUE(e2e::screenshot(shot("1b-data-sources.png")));

            // The proxy dialog against the core: a proxy with a password is set (the core answers
            // the password as "***"), then cleared with "Direct".
            testkit::ConnectProxy proxy;
            const std::string applied = program->eval(
                until +
                fmt::format(
                    "document.querySelector('.kx-sources-manager [data-action=\"proxy\"]').click();"
                    "const input = await until(() => document.querySelector('.kx-proxy-dialog input'),"
                    " 'no proxy dialog');"
                    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                    ".set.call(input, '{}');"
                    "input.dispatchEvent(new Event('input', {{bubbles: true}}));"
                    "document.querySelector('[data-action=\"proxy-apply\"]').click();"
                    "await until(() => document.querySelector('.kx-proxy-dialog .kx-notice'),"
                    " 'not applied');"
                    "return input.value",
                    proxy.url("me:pw-9f3")));
            EXPECT_EQ(applied, fmt::format(R"({{"ok":"{}"}})", proxy.url("me:***")));
            EXPECT_TRUE(e2e::screenshot(shot("1c-proxy-set.png")));
            EXPECT_EQ(program->eval(
                          until +
                          "document.querySelector('[data-action=\"proxy-direct\"]').click();"
                          "await until(() => document.querySelector('.kx-proxy-dialog input').value === '',"
                          " 'not cleared');"
                          "document.dispatchEvent(new KeyboardEvent('keydown',"
                          " {key: 'Escape', bubbles: true}));"
                          "await until(() => !document.querySelector('.kx-proxy-dialog'), 'still open');"
                          "return await window.__NUVOR_IPC__.invoke('get_network_proxy', {})"),
                      R"({"ok":null})");
            EXPECT_EQ(program->eval(until +
                                    "document.dispatchEvent(new KeyboardEvent('keydown',"
                                    " {key: 'Escape', bubbles: true}));"
                                    "await until(() => !document.querySelector('.kx-sources-manager'),"
                                    " 'still open');"
                                    "return document.activeElement.classList.contains('kx-settings-btn')"),
                      R"({"ok":true})");
        }
        // The whole fixture fits in the first page.
        EXPECT_EQ(first_daily.count, static_cast<std::int64_t>(daily.size()));
        EXPECT_EQ(first_daily.first_time, daily.front().time);
        expect_fixture_run(first_daily, daily);

        const Reading intraday = open(*program, kAapl, "5m", "ready");
        EXPECT_TRUE(e2e::screenshot(shot("2-aapl-5m.png")));
        expect_fixture_run(intraday, five);

        {
            // The first 5m page holds the newest days only; the older fixture days come from the
            // service as older pages, asked by the pane itself (its indicators' warm-up may ask
            // for all of them before the chart reads as ready) or on scrolling back.
            const std::string r = program->eval(
                fmt::format("const h = window.__NUVOR_TEST__;"
                            "for (const end = performance.now() + " NUVOR_E2E_PATIENCE
                            "; performance.now() < end && h.pane().first.time > {};) {{ h.scrollBack(2000);"
                            " await new Promise(f => setTimeout(f, 50)); }}"
                            "return h.pane().first.time",
                            five.front().time));
            EXPECT_EQ(r, fmt::format(R"({{"ok":{}}})", five.front().time));
            const Reading older = pane(*program);
            expect_fixture_run(older, five);
            EXPECT_EQ(older.count, static_cast<std::int64_t>(five.size()));
            // An older page: a later 5m request that ends where the first 5m request began.
            std::vector<std::pair<std::int64_t, std::int64_t>> windows;
            for (const std::string& t : service.chart_targets()) {
                const auto from = t.find("period1="), to = t.find("period2=");
                if (t.find("interval=5m") != std::string::npos && from != std::string::npos &&
                    to != std::string::npos)
                    windows.emplace_back(std::atoll(t.c_str() + from + 8) * 1000,
                                         std::atoll(t.c_str() + to + 8) * 1000);
            }
            ASSERT_FALSE(windows.empty()) << "no 5m request";
            EXPECT_TRUE(std::any_of(windows.begin() + 1, windows.end(), [&](const auto& w) {
                return w.second <= windows.front().first + 300'000;
            })) << "no request for an older page";
            EXPECT_TRUE(e2e::screenshot(shot("3-aapl-5m-older.png")));
        }

        {
            // An SMA(20) column whose last value is the core's own SMA over the bars shown, next to
            // the pane's default MACD and RSI, which the core computes like every built-in: their
            // last values are the engine's, and the pane shows no refusal.
            const Reading shown = pane(*program);
            const std::string r = program->eval(
                "const h = window.__NUVOR_TEST__;"
                "const id = h.addIndicator('SMA', {period: 20, source: 'close'});"
                "const others = h.indicators().filter(i => i.kind === 'MACD' || i.kind === 'RSI');"
                "for (const end = performance.now() + " NUVOR_E2E_PATIENCE
                "; performance.now() < end;) { const v = h.indicatorLast(id);"
                " const rest = others.map(o => ({kind: o.kind, params: o.params, last: "
                "h.indicatorLast(o.instanceId)}));"
                " if (v && Number.isFinite(v.value) && rest.every(o => o.last)) return {sma: v.value, "
                "others: rest,"
                " banner: h.pane().banner, error: h.pane().errorMsg};"
                " await new Promise(f => setTimeout(f, 50)); }"
                // Not there: what the pane says instead.
                "return [h.indicatorLast(id), h.pane()]");
            std::vector<kx_model::Bar> bars;
            for (const auto& b : five)
                if (b.time >= shown.first_time && b.time <= shown.last_time)
                    bars.push_back(kx_model::Bar{b.time, b.open, b.high, b.low, b.close, b.volume});
            // The engine's columns of a spec over the bars shown, the newest bar still forming.
            const auto engine_columns = [&](const kx_math::IndicatorSpec& spec) {
                auto built =
                    kx_math::IndicatorRegistry::with_context(spec, kx_model::Market::Us, std::nullopt);
                EXPECT_TRUE(built) << spec.spec_hash();
                kx_math::StreamingIndicatorSession session(std::move(*built));
                std::vector<std::pair<std::string, double>> last;
                const auto columns = session.init_columns_from_bars(bars, false);
                for (std::size_t k = 0; k < columns.size(); ++k)
                    last.emplace_back(std::string(session.output_key_at(k)), columns[k].back());
                return last;
            };
            auto doc = json::parse(r);
            ASSERT_TRUE(doc && member(*doc, "ok").is_object()) << r;
            const json::Value& got = member(*doc, "ok");
            const auto sma = engine_columns(kx_math::spec::Sma{20, kx_math::PriceSource::Close});
            EXPECT_DOUBLE_EQ(member(got, "sma").as_number(), sma[0].second);
            const json::Value& others = member(got, "others");
            ASSERT_TRUE(others.is_array()) << r;
            std::vector<std::string> kinds;
            for (const json::Value& o : others.as_array()) {
                const std::string kind = member(o, "kind").as_string();
                kinds.push_back(kind);
                json::Object request{{"kind", json::Value(kind)}, {"params", member(o, "params")}};
                const auto read =
                    json::from_value<kx_math::IndicatorSpecRequest>(json::Value(std::move(request)));
                ASSERT_TRUE(read) << r;
                const auto spec = kx_math::IndicatorSpec::from_request(*read);
                ASSERT_TRUE(spec) << r;
                for (const auto& [key, want] : engine_columns(*spec)) {
                    SCOPED_TRACE(kind + " " + key);
                    const json::Value& value = member(member(o, "last"), key);
                    ASSERT_TRUE(value.is_number()) << r;
                    EXPECT_DOUBLE_EQ(value.as_number(), want);
                }
            }
            std::sort(kinds.begin(), kinds.end());
            EXPECT_EQ(kinds, (std::vector<std::string>{"MACD", "RSI"})) << r;
            for (const char* text : {"banner", "error"}) {
                const json::Value& notice = member(got, text);
                EXPECT_TRUE(notice.is_null() ||
                            notice.as_string().find("unsupported indicator kind") == std::string::npos)
                    << r;
            }
            EXPECT_TRUE(e2e::screenshot(shot("4-aapl-5m-sma20.png")));
        }

        // The workspace is left on AAPL 1d for the next start, once it is stored.
        open(*program, kAapl, "1d", "ready");
        expect_stored(*program, kAapl, "1d");
        const int status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }

    const std::int64_t restarted_at = e2e::unix_now_ms();
    {
        SCOPED_TRACE("second run on the same folder");
        auto program = start();
        // A source is switched on now: no onboarding.
        EXPECT_EQ(onboarding_, R"({"ok":"none"})");
        const Reading cached = open(*program, kAapl, "1d", "ready");
        EXPECT_TRUE(e2e::screenshot(shot("5-aapl-1d-restarted.png")));
        EXPECT_EQ(cached.count, first_daily.count);
        EXPECT_EQ(cached.first_time, first_daily.first_time);
        EXPECT_EQ(cached.first_close, first_daily.first_close);
        EXPECT_EQ(cached.last_time, first_daily.last_time);
        EXPECT_EQ(cached.last_close, first_daily.last_close);
        expect_served_from_cache(*program, service, daily.back().time, restarted_at);

        SCOPED_TRACE("a rate-limited service");
        service.set_retry_after_seconds(3);
        service.set_mode(YahooService::Mode::RateLimited);
        // An uncached chart cannot load: the pane says why and tries again after the hint.
        const Reading limited = open(*program, "US:NASDAQ:MSFT", "1d", "error");
        EXPECT_TRUE(e2e::screenshot(shot("6-msft-rate-limited.png")));
        EXPECT_EQ(limited.status, "ERROR");
        EXPECT_NE(limited.banner.find("ate limit"), std::string::npos) << limited.banner;
        EXPECT_EQ(limited.count, 0);
        ASSERT_FALSE(service.limited_at().empty());
        const auto last_limited = service.limited_at().back();
        service.set_mode(YahooService::Mode::Normal);
        const Reading recovered = open(*program, "US:NASDAQ:MSFT", "1d", "ready");
        EXPECT_TRUE(e2e::screenshot(shot("7-msft-after-retry.png")));
        EXPECT_EQ(recovered.count, static_cast<std::int64_t>(daily.size()));
        // The next request waited for the hinted time.
        const auto requests = service.requested_at();
        auto next = std::find_if(requests.begin(), requests.end(), [&](auto t) { return t > last_limited; });
        ASSERT_NE(next, requests.end());
        EXPECT_GE(duration_cast<milliseconds>(*next - last_limited).count(), 2500);

        // The cached charts still open, whole, while the service refuses.
        service.set_mode(YahooService::Mode::RateLimited);
        const Reading daily_while_limited = open(*program, kAapl, "1d", "ready");
        EXPECT_EQ(daily_while_limited.count, first_daily.count);
        EXPECT_EQ(daily_while_limited.last_close, first_daily.last_close);
        const Reading five_while_limited = open(*program, kAapl, "5m", "ready");
        expect_fixture_run(five_while_limited, five);
        EXPECT_TRUE(e2e::screenshot(shot("8-aapl-5m-while-limited.png")));

        SCOPED_TRACE("a service that stops answering");
        service.set_mode(YahooService::Mode::Silent);
        const Reading silent = open(*program, "US:NASDAQ:NVDA", "1d", "error");
        EXPECT_TRUE(e2e::screenshot(shot("9-nvda-network-error.png")));
        EXPECT_EQ(silent.status, "ERROR");
        EXPECT_NE(silent.banner.find("etwork"), std::string::npos) << silent.banner;
        const Reading daily_while_silent = open(*program, kAapl, "1d", "ready");
        EXPECT_EQ(daily_while_silent.count, first_daily.count);
        EXPECT_EQ(daily_while_silent.last_close, first_daily.last_close);
        EXPECT_TRUE(e2e::screenshot(shot("10-aapl-1d-while-silent.png")));
        const Reading five_while_silent = open(*program, kAapl, "5m", "ready");
        expect_fixture_run(five_while_silent, five);

        EXPECT_TRUE(program->alive());
        service.set_mode(YahooService::Mode::Normal);
        const int status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }
}

// One pane, twenty charts in turn: every symbol or timeframe switch reuses the pane's chart
// session, so the core holds exactly one however often the user switches.
TEST_F(E2eTest, OnePaneKeepsOneChartSessionAcrossSwitches) {
    YahooService service(e2e::unix_now_ms());
    auto program = start();
    ASSERT_EQ(program->eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                        "return s.enabled",
                                        kx_adapters::yahoo::kProviderId, service.base_url())),
              R"({"ok":true})");
    const char* symbols[] = {"US:NASDAQ:AAPL", "US:NASDAQ:MSFT", "US:NASDAQ:NVDA", "US:NASDAQ:AMZN",
                             "US:NASDAQ:GOOG"};
    const char* timeframes[] = {"1d", "5m", "15m", "30m"};
    int opened = 0;
    for (const char* tf : timeframes)
        for (const char* symbol : symbols) {
            SCOPED_TRACE(fmt::format("{} {}", symbol, tf));
            const Reading r = open(*program, symbol, tf, "ready");
            EXPECT_GT(r.count, 0);
            ++opened;
        }
    EXPECT_EQ(opened, 20);
    EXPECT_TRUE(e2e::screenshot(shot("11-after-20-charts.png")));
    const std::string stats = program->eval("return await window.__NUVOR_TEST__.runtimeStats()");
    auto doc = json::parse(stats);
    ASSERT_TRUE(doc && member(*doc, "ok").is_object()) << stats;
    EXPECT_EQ(number_of(member(member(*doc, "ok"), "activeChartSessions")), 1.0) << stats;
    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}

// Benchmark mode, not a timed test: with NUVOR_E2E_BENCH=<runs> set it measures, in one run,
// the program's start to the first painted AAPL 1d chart from a warm cache and its start to the
// painted interface on an empty data folder (the legal notice of a first run), beside the same
// start of a bare web view page (a plain WebKitGTK window showing a trivial page) and beside the
// bare page showing the screen each figure ends on, saved as static HTML (what the screen costs
// the web view without the program's script) and drawn again from its saved element tree by React
// alone (what React itself adds, when `npm run build:bench-pages` has built that page's script),
// all started in turn under the same X server; it prints the medians, their ratios to the bare
// page and to the saved screen, how much later than its first frame the bare page's next one
// comes beside how much later than the interface the chart is painted, and where the time went.
TEST_F(E2eTest, BenchStartToFirstChart) {
    const std::optional<int> bench = e2e::bench_runs();
    if (!bench)
        GTEST_SKIP() << "set NUVOR_E2E_BENCH=<runs> to measure";
    const int runs = *bench;
    // Each start has a home of its own, and with it a cache folder of its own; the graphics
    // library's shader cache is the machine's, not the program's, and every program on a desktop
    // shares one that is long warm. The three programs share one here, warmed by the first start
    // (an empty one makes every start compile the compositor's shaders in software).
    const fs::path shaders = home_.parent_path() / "e2e-bench-shaders";
    fs::remove_all(shaders);
    fs::create_directories(shaders);
    env_ = {{"MESA_SHADER_CACHE_DIR", shaders.string()}};
    YahooService service(e2e::unix_now_ms());
    {
        auto program = start();
        program->eval(fmt::format("await window.__NUVOR_TEST__.configureSource('{}', '{}'); return true",
                                  kx_adapters::yahoo::kProviderId, service.base_url()));
        open(*program, kAapl, "1d", "ready");
        std::this_thread::sleep_for(milliseconds(1500));
        program->quit();
    }
    const fs::path warm = home_;
    const fs::path empty = home_.parent_path() / "e2e-bench-empty";
    const fs::path bare_home = home_.parent_path() / "e2e-bench-bare";
    // The first start of each kind saves its screen once its marks are read (the warm one with its
    // chart drawn, the canvas itself blank); each round then shows both screens in the bare page.
    const fs::path warm_screen = home_.parent_path() / "e2e-bench-screen-warm.html";
    const fs::path empty_screen = home_.parent_path() / "e2e-bench-screen-empty.html";
    const fs::path warm_react = home_.parent_path() / "e2e-bench-react-warm.html";
    const fs::path empty_react = home_.parent_path() / "e2e-bench-react-empty.html";
    const std::string react_script = [] {
        std::ifstream in(NUVOR_REACT_SCREEN_JS, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    std::vector<double> chart, bare_next;
    std::vector<e2e::StartTimeline> bare, shell_warm, shell_empty, bare_warm_screen, bare_empty_screen,
        bare_warm_react, bare_empty_react;
    const auto bare_page = [&](const fs::path& screen, std::vector<e2e::StartTimeline>& into) {
        fs::remove_all(bare_home);
        fs::create_directories(bare_home);
        auto env = env_;
        if (!screen.empty())
            env.emplace_back("NUVOR_BARE_PAGE_HTML", screen.string());
        Program page(NUVOR_BARE_PAGE, bare_home, env);
        EXPECT_TRUE(page.wait_until("!!window.__NUVOR_TEST__")) << "the bare page did not come up";
        into.push_back(e2e::read_start_timeline(page, "shellPainted"));
        if (screen.empty())
            bare_next.push_back(e2e::read_start_timeline(page, "nextFrame").painted);
        page.quit();
    };
    const auto save = [&](Program& program, const fs::path& to, const fs::path& react) {
        const e2e::SavedScreen screen = e2e::save_screen(program, react_script);
        ASSERT_FALSE(screen.html.empty()) << "the screen could not be saved";
        std::ofstream(to, std::ios::binary) << screen.html;
        if (react_script.empty())
            return;
        ASSERT_FALSE(screen.for_react.empty()) << "the screen could not be saved for React";
        std::ofstream(react, std::ios::binary) << screen.for_react;
    };
    const std::size_t requests_before = service.chart_requests();
    for (int i = 0; i < runs; ++i) {
        bare_page({}, bare);
        {
            home_ = warm;
            auto program = start();
            const Reading r = pane(*program);
            if (r.symbol != kAapl || r.timeframe != "1d")
                ADD_FAILURE() << "the workspace did not reopen AAPL 1d but " << r.symbol << " "
                              << r.timeframe;
            chart.push_back(
                e2e::read_start_timeline(*program, fmt::format("chartPainted:{}:1d", kAapl)).painted);
            shell_warm.push_back(e2e::read_start_timeline(*program, "shellPainted"));
            if (i == 0)
                save(*program, warm_screen, warm_react);
            program->quit();
        }
        {
            fs::remove_all(empty);
            fs::create_directories(empty);
            home_ = empty;
            // A first run opens on the legal notice. It is accepted only once it has been painted,
            // as by a user who has seen it: accepted any sooner, the shell's first render could
            // come before that paint and be taken for it.
            auto program = std::make_unique<Program>(NUVOR_E2E_PROGRAM, home_, env_);
            ASSERT_TRUE(program->wait_legal_notice()) << "no legal notice on the empty folder";
            ASSERT_TRUE(
                program->wait_until("performance.getEntriesByName('first-contentful-paint').length > 0"))
                << "the legal notice was not painted";
            if (i == 0)
                save(*program, empty_screen, empty_react);
            ASSERT_TRUE(program->wait_ready()) << "the interface did not come up";
            shell_empty.push_back(e2e::read_start_timeline(*program, "shellPainted"));
            program->quit();
        }
        bare_page(warm_screen, bare_warm_screen);
        bare_page(empty_screen, bare_empty_screen);
        if (!react_script.empty()) {
            bare_page(warm_react, bare_warm_react);
            bare_page(empty_react, bare_empty_react);
        }
    }
    home_ = warm;
    using e2e::median;
    auto field = [](const std::vector<e2e::StartTimeline>& starts, double e2e::StartTimeline::*f) {
        std::vector<double> out;
        for (const auto& s : starts)
            out.push_back(s.*f);
        return out;
    };
    const double floor = median(field(bare, &e2e::StartTimeline::painted));
    // `screen`: the bare page showing the screen the figure ends on, the floor under the
    // program's own script.
    auto line = [&](const char* what, const std::vector<double>& v,
                    const std::vector<e2e::StartTimeline>* screen) {
        std::printf("%-52s median %5.0f ms  %.2fx the bare page", what, median(v), median(v) / floor);
        if (screen)
            std::printf(", %.2fx the same screen",
                        median(v) / median(field(*screen, &e2e::StartTimeline::painted)));
        std::printf("  (%s)\n", e2e::ms_list(v).c_str());
    };
    line("bare web view page, start to painted page:", field(bare, &e2e::StartTimeline::painted), nullptr);
    line("  showing the warm start's screen, saved:", field(bare_warm_screen, &e2e::StartTimeline::painted),
         nullptr);
    line("  showing the empty folder's screen, saved:",
         field(bare_empty_screen, &e2e::StartTimeline::painted), nullptr);
    if (react_script.empty()) {
        std::printf("  (the screens drawn by React: not measured, %s is not built)\n", NUVOR_REACT_SCREEN_JS);
    } else {
        line("  the warm start's screen drawn by React alone:",
             field(bare_warm_react, &e2e::StartTimeline::painted), &bare_warm_screen);
        line("  the empty folder's screen drawn by React alone:",
             field(bare_empty_react, &e2e::StartTimeline::painted), &bare_empty_screen);
    }
    line("start to first painted AAPL 1d chart, warm cache:", chart, &bare_warm_screen);
    line("  the same starts, interface painted:", field(shell_warm, &e2e::StartTimeline::painted),
         &bare_warm_screen);
    line("start to painted interface, empty data folder:", field(shell_empty, &e2e::StartTimeline::painted),
         &bare_empty_screen);
    // A chart draws in a frame after the interface's first (its frames wait for that paint): the
    // web view's next frame after a page's first, in the bare page, is how soon that can be.
    std::vector<double> bare_gap, chart_gap;
    for (std::size_t i = 0; i < bare.size() && i < bare_next.size(); ++i)
        bare_gap.push_back(bare_next[i] - bare[i].painted);
    for (std::size_t i = 0; i < chart.size() && i < shell_warm.size(); ++i)
        chart_gap.push_back(chart[i] - shell_warm[i].painted);
    std::printf("the bare page's next frame after its first:          median %5.0f ms later  (%s)\n",
                median(bare_gap), e2e::ms_list(bare_gap).c_str());
    std::printf("the painted chart after the interface's first paint: median %5.0f ms later  (%s)\n",
                median(chart_gap), e2e::ms_list(chart_gap).c_str());
    std::printf("chart requests during the warm starts: %zu\n", service.chart_requests() - requests_before);
    // The medians of each step, in ms after the start.
    std::printf("timeline (medians, ms after start)   bare  warm  empty\n");
    const std::pair<const char*, double e2e::StartTimeline::*> steps[] = {
        {"page's time origin (navigation start)", &e2e::StartTimeline::navigation},
        {"start page received", &e2e::StartTimeline::page},
        {"bundle evaluated (DOMContentLoaded)", &e2e::StartTimeline::evaluated},
        {"first contentful paint", &e2e::StartTimeline::first_paint},
        {"painted (the page hook's mark)", &e2e::StartTimeline::painted}};
    for (const auto& [what, f] : steps)
        std::printf("  %-36s %5.0f %5.0f %6.0f\n", what, median(field(bare, f)), median(field(shell_warm, f)),
                    median(field(shell_empty, f)));
}

} // namespace
} // namespace nuvor_desktop::e2e_test
