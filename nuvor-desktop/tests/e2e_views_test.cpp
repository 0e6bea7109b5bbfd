// The indicator views and the watchlist end to end: the program's test build under an X server
// with the built-in sources' public endpoints on loopback services (the Yahoo chart service and
// its price streamer, the Binance REST service and its stream). Through the real interface a
// second EMA joins the AAPL pane with its period and colour and the core's value, a preset
// formula is saved and added and computes, a changed parameter list keeps the values of every
// pane, a group shows live quotes and sorts by the day's change with quote-less rows last, is
// there after a restart, and a pasted TradingView list becomes a group.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_model/json.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/yahoo_streamer.hpp"

namespace nuvor_desktop::e2e_views_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;

// This only builds the path, so whoever writes the screenshot has to make sure the directory
// exists.
fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-views" / name;
}

// Returns a reference so lookups can be chained, as in member(member(ok, "last"), key). A missing
// key gives one shared default-constructed value, not a null pointer, so a failed lookup can be
// passed on to another member() or a comparison. Otherwise the reference points into `v`, so `v`
// must outlive it; don't pass a temporary and keep the result.
const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* m = v.find(key);
    return m ? *m : none;
}

// Page helpers: a click on the first element of a selector, a value typed into a React field,
// the rows of the watchlist in the order shown.
constexpr const char* kPageHelpers =
    "const $ = (s) => document.querySelector(s);"
    "const click = async (s) => { const el = await until(() => $(s), 'no ' + s); el.click(); return el; };"
    "const type = (el, v) => { const proto = Object.getPrototypeOf(el);"
    " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);"
    " el.dispatchEvent(new Event('input', {bubbles: true})); };"
    "const rows = () => [...document.querySelectorAll('.kx-wl-row')]"
    ".sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((e) => e.dataset.symbol);"
    "const h = window.__NUVOR_TEST__;";

// Builds the body of an async page function. kPagePoll supplies `until` and `ipc`, which the
// helpers and the bodies both call, and a body hands its result back with `return`. The joined
// text shares one scope, so a body can't declare `$`, `click`, `type`, `rows` or `h` again at its
// top level.
std::string script(const std::string& body) {
    return std::string(e2e::kPagePoll) + kPageHelpers + body;
}

// Holds the loopback services for the whole test while the program itself may be stopped and
// started. Services and home directory outlive each Program, which is what lets a second start()
// find the data the first one stored.
class E2eViews : public ::testing::Test {
protected:
    // The home is wiped here and not in start(): a formula or group left by an earlier run would
    // upset the checks, while the restart step needs the stored data kept. BTCUSDT is served
    // before any program can ask for it.
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-views-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        e2e::serve_btcusdt(binance_, e2e::btc_days(started_), started_);
    }

    // Can be called more than once on the same home, so both onboarding replies count as success:
    // "passed" and "none". The checks are EXPECT because GoogleTest's ASSERT macros need a
    // function returning void; a failed start therefore still returns a Program, and the test
    // checks alive() itself.
    std::unique_ptr<e2e::Program> start() {
        auto p = std::make_unique<e2e::Program>(
            NUVOR_E2E_PROGRAM, home_,
            e2e::source_environment(
                {yahoo_.base_url(), streamer_.url(), binance_.rest_url(), binance_.stream_url(), {}}));
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        const std::string passed =
            p->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
        EXPECT_TRUE(passed == R"({"ok":"passed"})" || passed == R"({"ok":"none"})") << passed;
        return p;
    }

    // The core's own column of `indicator` over the daily bars the pane shows, the newest one
    // still forming, by output key.
    json::Value core_last(std::unique_ptr<kx_math::StreamingIndicator> indicator, std::int64_t first,
                          std::int64_t last) {
        std::vector<kx_model::Bar> bars;
        // Both ends are inclusive. The range has to match the pane's exactly, because an EMA
        // carries its past forward: starting from another bar could change the last value even
        // with the same closing bars.
        for (const auto& b : yahoo_.daily())
            if (b.time >= first && b.time <= last)
                bars.push_back({b.time, b.open, b.high, b.low, b.close, b.volume});
        kx_math::StreamingIndicatorSession session(std::move(indicator));
        const auto columns = session.init_columns_from_bars(bars, false);
        json::Value out(json::Object{});
        // Column k belongs to output key k, and only its last entry is kept, to compare with the
        // page's indicatorLast(). back() needs a non-empty column, so `first` and `last` must come
        // from a loaded pane.
        for (std::size_t k = 0; k < columns.size(); ++k)
            out.set(session.output_key_at(k), json::Value(columns[k].back()));
        return out;
    }

    // Pushes AAPL and BTCUSDT prices until the page's `check` answers true.
    bool push_until(e2e::Program& p, float aapl, double btc, const std::string& check) {
        // Only the exact text {"ok":true} ends the pushing; another reply, a page error among
        // them, counts as not yet. `check` is therefore a body that returns a strict boolean, not
        // merely a truthy value.
        return pusher_.push_until(aapl, btc, [&] { return p.eval(script(check)) == R"({"ok":true})"; });
    }

    fs::path home_;
    // One timestamp feeds both the Yahoo service and the BTCUSDT days, so the two sources agree on
    // what today is. It must stay declared above yahoo_, which is initialised from it.
    const std::int64_t started_ = e2e::unix_now_ms();
    e2e::YahooService yahoo_{started_};
    testkit::YahooStreamer streamer_{testkit::YahooStreamer::Tls::On};
    testkit::BinanceFake binance_;
    // Declared last because it is built from the three services above: members are initialised in
    // declaration order and destroyed in reverse.
    e2e::PricePusher pusher_{yahoo_, streamer_, binance_};
};

// One long test, since the steps build on each other: the formula saved in the second is edited in
// the third, and the group stored in the fourth is looked for after the restart. A failed ASSERT
// leaves the whole test, not just its block, and SCOPED_TRACE names the step in the failure
// message.
TEST_F(E2eViews, IndicatorsFormulasAndWatchlist) {
    auto program = start();
    ASSERT_TRUE(program->alive());
    // The sources are enabled before the chart is opened, so the AAPL request has a provider to go
    // to. The bars must be ready here because the indicator steps read values from this pane.
    ASSERT_EQ(program->eval(
                  script("for (const providerId of ['us-equities', 'binance'])"
                         " await ipc('update_provider_config', {providerId, enabled: true});"
                         "h.open('US:NASDAQ:AAPL', '1d');"
                         "const r = await h.waitFor('US:NASDAQ:AAPL', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                         "return r.count > 0")),
              R"({"ok":true})");

    {
        SCOPED_TRACE("a second EMA added in the picker takes period 50, #f59e0b and the core's value");
        // The pane is first cut down to the ema-20-default instance, so whatever other EMA turns
        // up must be the one the picker added. The value is polled until finite because the
        // instance is listed before its computation need have finished. The pane's first and last
        // bar times go back too, so that the core can be run over the same range.
        const std::string got = program->eval(
            script("h.setIndicators(h.indicators().filter((i) => i.instanceId === 'ema-20-default'));"
                   "await until(() => $('.kx-indicators-btn .kx-count')?.textContent === '1', 'one EMA');"
                   "await click('.kx-indicators-btn');"
                   "await click('[data-kind=\"EMA\"] .kx-ind-row-head button');"
                   "const added = await until(() => h.indicators().find((i) => i.kind === 'EMA'"
                   " && i.instanceId !== 'ema-20-default'), 'no second EMA');"
                   "const v = await until(() => { const x = h.indicatorLast(added.instanceId);"
                   " return x && Number.isFinite(x.value) && x; }, 'no value: ' + JSON.stringify(h.pane()));"
                   "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                   "await until(() => !$('.kx-ind-picker'), 'picker open');"
                   "const p = h.pane();"
                   "return {params: added.params, colors: added.colors, value: v.value,"
                   " first: p.first.time, last: p.last.time}"));
        const json::Value ok = e2e::ok_of(got);
        ASSERT_TRUE(ok.is_object()) << got;
        EXPECT_EQ(json::to_text(member(ok, "params")), R"({"period":50,"source":"close"})");
        EXPECT_EQ(json::to_text(member(ok, "colors")), R"({"value":"#f59e0b"})");
        // Built from the same period and source the parameter check above expects, so the two
        // computations differ only in the path they take: through the interface or directly in
        // this process.
        auto ema = kx_math::IndicatorRegistry::with_context(
            kx_math::spec::Ema{50, kx_math::PriceSource::Close}, kx_model::Market::Us, std::nullopt);
        ASSERT_TRUE(ema);
        // JSON numbers arrive as doubles. Epoch times, even in milliseconds, are far below 2^53,
        // so the cast back to an integer loses nothing.
        const json::Value core =
            core_last(std::move(*ema), static_cast<std::int64_t>(member(ok, "first").as_number()),
                      static_cast<std::int64_t>(member(ok, "last").as_number()));
        // EXPECT_DOUBLE_EQ allows a difference of up to four units in the last place, so this is
        // close to bit equality and not a rounded comparison.
        EXPECT_DOUBLE_EQ(member(ok, "value").as_number(), member(core, "value").as_number()) << got;
        EXPECT_TRUE(e2e::screenshot(shot("1-second-ema.png")));
    }

    // Declared outside the block because the next step finds the formula's instances by this kind.
    std::string formula_kind;
    {
        SCOPED_TRACE("the first preset, saved and added from the editor, computes as the core does");
        // Saving waits for the editor's "valid" state, and the editor closing is the sign that the
        // save went through; if it stays open, its error text goes into the failure. Taking the
        // first custom record is enough because the home started empty and this is the only
        // formula saved.
        const std::string got = program->eval(script(
            "await click('.kx-indicators-btn');"
            "await click('[data-section=\"custom\"] .kx-ind-sec button');"
            "await until(() => $('.kx-formula-status[data-state=\"valid\"]'),"
            " 'preset: ' + ($('.kx-formula-status')?.textContent ?? 'no editor'));"
            "await click('[data-action=\"save-apply\"]');"
            "await until(() => !$('.kx-formula-editor'), 'editor open: ' + $('.kx-error')?.textContent);"
            "const inst = await until(() => h.indicators().find((i) => i.kind.startsWith('CUSTOM:')),"
            " 'no formula');"
            "const v = await until(() => { const x = h.indicatorLast(inst.instanceId);"
            " return x && Number.isFinite(x.ma_fast) && Number.isFinite(x.ma_slow) && x; }, 'not computed');"
            "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
            "const [record] = await ipc('list_custom_indicators');"
            "const p = h.pane();"
            "return {kind: inst.kind, params: inst.params, last: v, source: record.source,"
            " first: p.first.time, lastTime: p.last.time}"));
        const json::Value ok = e2e::ok_of(got);
        ASSERT_TRUE(ok.is_object()) << got;
        formula_kind = member(ok, "kind").as_string();
        EXPECT_EQ(json::to_text(member(ok, "params")), R"({"fast":9,"slow":21})");
        // substr(7) drops the seven characters of "CUSTOM:" and leaves the formula's own id. The
        // script only returns a kind with that prefix, so the string is long enough. Source and
        // parameters come from the program's answers, so the core runs what was really saved.
        auto formula = kx_math::formula::instantiate_custom_indicator(
            formula_kind.substr(7), member(ok, "source").as_string(), member(ok, "params").as_object());
        ASSERT_TRUE(formula) << got;
        const json::Value core =
            core_last(std::move(*formula), static_cast<std::int64_t>(member(ok, "first").as_number()),
                      static_cast<std::int64_t>(member(ok, "lastTime").as_number()));
        for (const char* key : {"ma_fast", "ma_slow"})
            EXPECT_DOUBLE_EQ(member(member(ok, "last"), key).as_number(), member(core, key).as_number())
                << key << " " << got;
        EXPECT_TRUE(e2e::screenshot(shot("2-preset-formula.png")));
    }

    {
        SCOPED_TRACE("a new parameter list keeps the values that still exist in every pane");
        // The text goes through fmt::format, so the script's own braces are doubled and {0} is the
        // formula's kind. `fast` is changed from its default before the pane is split, so a kept
        // value can be told from a reset one. Saving the record with an extra INPUT line in front
        // then changes the parameter list. The stored workspace holds each tab's payload as JSON
        // text inside JSON, hence the two parses.
        const std::string got = program->eval(script(fmt::format(
            "h.setIndicators(h.indicators().map((i) => i.kind === '{0}'"
            " ? {{...i, params: {{...i.params, fast: 12}}}} : i));"
            "await until(() => h.indicators().some((i) => i.kind === '{0}' && i.params.fast === 12), 'fast');"
            "window.dispatchEvent(new KeyboardEvent('keydown', {{key: '2', code: 'Digit2', ctrlKey: true}}));"
            "await until(() => document.querySelectorAll('.kx-pane').length === 2, 'two panes');"
            "const [record] = await ipc('list_custom_indicators');"
            "await ipc('save_custom_indicator', {{record: {{...record,"
            " source: 'EXTRA := INPUT(3, 1, 10, 1, \"Extra\");\\n' + record.source}}}});"
            "const stored = () => {{ const set = JSON.parse(localStorage.getItem('nuvor.workspace.tabs.v1'));"
            " const tab = set.tabs.find((t) => t.id === set.activeTabId);"
            " return Object.values(JSON.parse(tab.payloadJson).panes)"
            ".map((p) => p.indicators.find((i) => i.kind === '{0}')?.params); }};"
            "return await until(() => {{ const all = stored();"
            " return all.length === 2 && all.every((x) => x && x.extra === 3) && all; }},"
            " 'not refreshed: ' + localStorage.getItem('nuvor.workspace.tabs.v1'))",
            formula_kind)));
        // In each pane `extra` comes in at 3, the first number of its INPUT, `fast` stays at the
        // edited 12 and not the preset's 9, and `slow` stays 21. The comparison is on text, so key
        // order counts as well.
        EXPECT_EQ(got, R"({"ok":[{"extra":3,"fast":12,"slow":21},{"extra":3,"fast":12,"slow":21}]})")
            << "the new parameter list in its declared order, the values kept";
    }

    {
        SCOPED_TRACE("a group shows live quotes and sorts by the day's change, quote-less rows last");
        // The group stored by the core, then the page loaded again to list it.
        ASSERT_EQ(
            program->eval(script(
                "await ipc('save_watchlist_group', {group: {id: 'wl-e2e', name: 'E2E', sortOrder: 9,"
                " symbols: ['CN:SSE:600519', 'US:NASDAQ:AAPL', 'CRYPTO:BINANCE:BTCUSDT'], updatedAtMs: 0},"
                " sourceWindowId: 'main'}); return true")),
            R"({"ok":true})");
        ASSERT_TRUE(e2e::reload(*program, "!!document.querySelector('.kx-wl-tab[data-group=\"wl-e2e\"]')"));
        ASSERT_EQ(
            program->eval(script("await click('.kx-wl-tab[data-group=\"wl-e2e\"]');"
                                 "await until(() => rows().length === 3, 'rows: ' + rows()); return true")),
            R"({"ok":true})");
        // Both prices are exact in binary, 187.25 even as a float, so the cells can be compared as
        // text. A dash in the change cell means no day change yet. 600519 is never pushed and so
        // stays without a quote. The message after << is evaluated only on failure.
        ASSERT_TRUE(push_until(
            *program, 187.25f, 41234.5,
            // Each price with its day's change: a pushed crypto price gets its day base from the
            // watchlist poller's next pass, and the next push carries it.
            "const cell = (s, q) => $(`.kx-wl-row[data-symbol=\"${s}\"] [data-q=\"${q}\"]`)?.textContent;"
            "return cell('US:NASDAQ:AAPL', 'price') === '187.25' && cell('US:NASDAQ:AAPL', 'primary') !== '—'"
            " && cell('CRYPTO:BINANCE:BTCUSDT', 'price') === '41234.50'"
            " && cell('CRYPTO:BINANCE:BTCUSDT', 'primary') !== '—'"))
            << program->eval(script("return rows().map((s) => [s, "
                                    "$(`.kx-wl-row[data-symbol=\"${s}\"]`).textContent])"));
        // The page shows negative changes with the typographic minus sign, which parseFloat
        // doesn't read, so it is swapped for a hyphen first. The first click on the header should
        // sort downwards and the second upwards.
        const std::string sorted = program->eval(
            script("const day = (s) => parseFloat($(`.kx-wl-row[data-symbol=\"${s}\"] [data-q=\"primary\"]`)"
                   ".textContent.replace('−', '-'));"
                   "await until(() => Number.isFinite(day('US:NASDAQ:AAPL')) &&"
                   " Number.isFinite(day('CRYPTO:BINANCE:BTCUSDT')), 'no day change');"
                   "await click('[data-sort=\"day\"]');"
                   "const down = rows();"
                   "await click('[data-sort=\"day\"]');"
                   "const up = rows();"
                   "return {down, up, aapl: day('US:NASDAQ:AAPL'), btc: day('CRYPTO:BINANCE:BTCUSDT')}"));
        const json::Value ok = e2e::ok_of(sorted);
        ASSERT_TRUE(ok.is_object()) << sorted;
        // The expected order is worked out from the changes shown, so it doesn't depend on the
        // served history. With AAPL at 1.2 and BTCUSDT at -0.5, down is AAPL, BTCUSDT and up is
        // BTCUSDT, AAPL; 600519 is last both times, so up isn't simply down reversed.
        const bool aapl_first = member(ok, "aapl").as_number() >= member(ok, "btc").as_number();
        const std::string hi = aapl_first ? "US:NASDAQ:AAPL" : "CRYPTO:BINANCE:BTCUSDT";
        const std::string lo = aapl_first ? "CRYPTO:BINANCE:BTCUSDT" : "US:NASDAQ:AAPL";
        EXPECT_EQ(json::to_text(member(ok, "down")), fmt::format(R"(["{}","{}","CN:SSE:600519"])", hi, lo));
        EXPECT_EQ(json::to_text(member(ok, "up")), fmt::format(R"(["{}","{}","CN:SSE:600519"])", lo, hi));
        EXPECT_TRUE(e2e::screenshot(shot("3-watchlist-sorted.png")));
    }

    {
        SCOPED_TRACE("the group is there after a restart");
        // The old program has to quit before the next start: `program = start()` creates the new
        // one before the old object is released, and two programs would otherwise share one home.
        // WEXITSTATUS only means something when WIFEXITED holds, hence the order of the test.
        const int status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
        program = start();
        // Checks both the tab in the interface and the core's stored list. The symbols are
        // expected in the order they were saved, so sorting the view must not have rewritten the
        // group.
        EXPECT_EQ(
            program->eval(script("await until(() => $('.kx-wl-tab[data-group=\"wl-e2e\"]'), 'no group');"
                                 "return (await ipc('list_watchlist_groups')).find((g) => g.id === 'wl-e2e')"
                                 ".symbols")),
            R"({"ok":["CN:SSE:600519","US:NASDAQ:AAPL","CRYPTO:BINANCE:BTCUSDT"]})");
    }

    {
        SCOPED_TRACE("a pasted TradingView list becomes a group");
        // The list mixes a section heading with comma, semicolon and newline separators. The
        // confirm button is clicked only once a preview row exists and the button is enabled,
        // since a click on a disabled button does nothing. The new group is recognised by its
        // ETHUSDT perpetual, which the earlier E2E group doesn't contain.
        const std::string got = program->eval(
            script("await click('.kx-wl-head [data-action=\"import\"]');"
                   "const area = await until(() => $('.kx-wl-import textarea'), 'no import dialog');"
                   "type(area, '###Tech\\nNASDAQ:MSFT,BINANCE:ETHUSDT.P;COINBASE:BTCUSD\\nLSE:VOD');"
                   "await until(() => $('.kx-wl-preview-row') && !$('.kx-wl-import .kx-primary').disabled,"
                   " 'no preview');"
                   "await click('.kx-wl-import .kx-primary');"
                   "const made = await until(async () => (await ipc('list_watchlist_groups'))"
                   ".find((g) => g.symbols.includes('CRYPTO:BINANCE-USDM:ETHUSDT')), 'no imported group');"
                   "return [made.symbols, "
                   "JSON.parse(localStorage.getItem('nuvor.watchlist.sections.v1'))[made.id]]"));
        // NASDAQ:MSFT keeps its exchange, the .P suffix leads to BINANCE-USDM, COINBASE:BTCUSD
        // becomes Binance's BTCUSDT, and LSE:VOD is left out. Only MSFT is filed under "Tech",
        // although the other symbols follow the same heading.
        EXPECT_EQ(got, R"({"ok":[["US:NASDAQ:MSFT","CRYPTO:BINANCE-USDM:ETHUSDT","CRYPTO:BINANCE:BTCUSDT"],)"
                       R"({"US:NASDAQ:MSFT":"Tech"}]})");
        EXPECT_TRUE(e2e::screenshot(shot("4-imported-group.png")));
    }

    // This ends the second program; the first one's exit status was checked before the restart.
    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}

} // namespace
} // namespace nuvor_desktop::e2e_views_test
