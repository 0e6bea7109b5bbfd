#pragma once
// The end-to-end test's parts: a Yahoo chart service on the loopback server that serves bars
// made from one fixed rule (daily bars for the last 300 weekdays and, on a weekend, the last day
// whose 09:30 has passed, so the newest daily bar is never a day old; minute bars of the regular
// session for the last 10 weekdays, up to the moment the service was made), counts the chart
// requests and can be switched to answer 429 with Retry-After or to stop answering; and the
// program as a child process, driven through its page hook (see testing/e2e_program.cpp).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"
#include "testkit/http_server.hpp"

namespace testkit {
class BinanceFake;
class YahooStreamer;
} // namespace testkit

namespace nuvor_desktop::e2e {

struct FixtureBar {
    std::int64_t time; // UTC ms
    double open, high, low, close, volume;
};

class YahooService {
public:
    enum class Mode { Normal, RateLimited, Silent };

    // Listens on `address`: 127.0.0.2 is a loopback host that the proxy exemptions do not cover.
    explicit YahooService(std::int64_t now_ms, const std::string& address = "127.0.0.1");

    std::string base_url() const { return server_.base_url(); }
    void set_mode(Mode m) { mode_ = m; }
    void set_retry_after_seconds(int s) { retry_after_s_ = s; }
    // Moves the close of the newest bar of every minute interval by `by` from now on (the high
    // and low widen to hold it), as a bar still forming moves.
    void move_newest_close(double by) { newest_shift_ = newest_shift_.load() + by; }
    // Adds a split on the day of the daily bar at `time` (UTC ms): answers that ask for events
    // and reach that day list it. The bars stay as served, split-adjusted as Yahoo serves them.
    void add_split(std::int64_t time, double numerator, double denominator);

    // Every daily bar of the fixture, oldest first; the minute bars of `minutes`-minute
    // intervals of the regular session.
    const std::vector<FixtureBar>& daily() const { return daily_; }
    std::vector<FixtureBar> intraday(int minutes) const;

    // Chart requests for bars so far (of every symbol), and their targets; the source's
    // connection check (a five-day AAPL chart without events) is counted apart.
    std::size_t chart_requests() const;
    std::vector<std::string> chart_targets() const;
    std::size_t connection_checks() const;
    // Every chart request for bars so far (the connection check left out) with the Unix ms at
    // which it arrived, oldest first.
    struct Asked {
        std::int64_t at;
        std::string target;
    };
    std::vector<Asked> chart_log() const;
    // Wall-clock times of the answers given while rate limited, and of every chart request.
    std::vector<std::chrono::steady_clock::time_point> limited_at() const;
    std::vector<std::chrono::steady_clock::time_point> requested_at() const;

private:
    testkit::HttpReply answer(const testkit::RecordedRequest& req);

    std::int64_t now_ms_;
    std::vector<std::int64_t> days_; // 09:30 New York of each fixture weekday, oldest first
    std::vector<FixtureBar> daily_;
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<int> retry_after_s_{2};
    std::atomic<double> newest_shift_{0.0};
    mutable std::mutex mu_;
    struct Split {
        std::int64_t time;
        double numerator, denominator;
    };
    std::vector<Split> splits_;
    std::vector<std::chrono::steady_clock::time_point> limited_;
    std::vector<std::chrono::steady_clock::time_point> requested_;
    std::vector<Asked> log_;
    testkit::HttpServer server_;
};

// How long one step of a walk may take before the walk calls it hung. The steps wait on the
// program's state, never on a time: this bound only ends a walk that will never get there, and
// lies far beyond what any step takes on a loaded two-core machine. The page's waits end at
// kPatienceMs (NUVOR_E2E_PATIENCE, the same number as text for the page's scripts), the driver's
// wait for one script a little later, so that the page's own message is the one reported.
inline constexpr int kPatienceMs = 180'000;
inline constexpr int kStepMs = kPatienceMs + 30'000;
#define NUVOR_E2E_PATIENCE "180000"

// The close of the fixture's bar at `time` (the same rule for every interval).
double fixture_close(std::int64_t time);

// The program (the test build) as a child process on `home` (HOME, XDG_DATA_HOME=home/data,
// XDG_CACHE_HOME=home/cache, XDG_CONFIG_HOME=home/.config unless `env` names another, and `env`),
// with the driver's pipes. The user's Downloads folder is home/Downloads, named in the
// configuration folder's user-dirs.dirs as a desktop session names it, unless that file is there
// already. With `standard_error` given, the program's standard error is appended to that file.
class Program {
public:
    Program(const std::string& executable, const std::filesystem::path& home,
            const std::vector<std::pair<std::string, std::string>>& env = {},
            const std::filesystem::path& standard_error = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Unix ms at the fork.
    std::int64_t started_unix_ms() const { return started_ms_; }
    bool alive();
    // Waits until the interface and its hook are up (within the patience); false when they never
    // came or the program ended.
    // Asked with plain scripts: a promise started before the page has loaded would be lost with
    // the document it ran in.
    // A first start's legal notice is accepted on the way, through its button.
    bool wait_ready();
    // Waits until the window shows the first-run legal notice and nothing of the application.
    bool wait_legal_notice();
    // Waits until the plain expression `script` reads true in the main window's page (within the
    // patience); false when it never did or the program ended.
    bool wait_until(const std::string& script);
    // Runs a script in the page of `window` and returns its JSON result ("!" + message on
    // failure, "timeout" when the program does not answer in `timeout_ms`).
    std::string eval_now(const std::string& script, int timeout_ms = kPatienceMs,
                         const std::string& window = "main");
    // Runs `body` as an async function; the JSON text of {"ok": value} or {"err": message}.
    std::string eval(const std::string& body, int timeout_ms = kStepMs, const std::string& window = "main");
    // Closes the main window as its close button does and waits for the program's end; the
    // exit status as waitpid gives it, or -1 when it had to be killed.
    int quit(int timeout_ms = 20000);
    // Ends the program at once with SIGKILL, as a crash or a power cut does.
    void kill_now();

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
    // Scripts whose answer did not come in time: the driver answers in order, so their late
    // answers come first and are dropped.
    int unanswered_ = 0;
    int counter_ = 0;
    std::int64_t started_ms_ = 0;
};

// Script prelude for the page: `until(f, what)` polls `f` every 25 ms and throws `what` when it
// has not held within the patience; `ipc(command, args)` calls the core.
inline constexpr const char* kPagePoll =
    "const until = async (f, what) => { for (const end = performance.now() + " NUVOR_E2E_PATIENCE
    "; performance.now() < end;) {"
    " const v = await f(); if (v) return v; await new Promise(r => setTimeout(r, 25)); }"
    " throw new Error(what); };"
    "const ipc = (c, a) => window.__NUVOR_IPC__.invoke(c, a);";

// Page helpers after kPagePoll: `$(s)` the first element of a selector, `click(s)` a click on it
// once it is there, and `put(s, v)` a value set into a React field or select (its own setter,
// then the event React listens for).
inline constexpr const char* kPageFields =
    "const $ = (s) => document.querySelector(s);"
    "const click = async (s) => { const el = await until(() => $(s), 'no ' + s); el.click(); return el; };"
    "const put = (s, v) => { const el = $(s); const proto = Object.getPrototypeOf(el);"
    " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);"
    " el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };";

// Page steps after kPagePoll and kPageFields: the interface switched to English through the
// settings menu, waited for until the English texts are shown (the choice is stored at once, the
// texts come once their chunk is in); the stored choice is the answer.
inline constexpr const char* kSwitchToEnglish =
    "await click('.kx-settings-btn');"
    "await click('[data-name=\"language\"] [data-value=\"en\"]');"
    "await click('.kx-settings-btn');"
    "await until(() => !$('.kx-settings-menu'), 'menu stays');"
    "await until(() => document.documentElement.lang === 'en', 'no English texts');"
    "return localStorage.getItem('nuvor.locale.v1');";

std::int64_t unix_now_ms();

// A member of the {"ok": value} answer of Program::eval, or null when the script failed.
kx_model::json::Value ok_of(const std::string& answer);

// The loopback services that the program's test build takes for the built-in sources' public
// endpoints; an empty one leaves that endpoint as built.
struct LoopbackSources {
    std::string yahoo_chart;
    std::string yahoo_stream;
    std::string binance_rest;
    std::string binance_stream;
    std::string eastmoney;
    // The crypto venues' REST bases: OKX, Bitget, Binance USDⓈ-M and COIN-M.
    std::string okx_rest;
    std::string bitget_rest;
    std::string binance_usdm_rest;
    std::string binance_coinm_rest;
};
// The program's environment for them, with the test CA for the streams.
std::vector<std::pair<std::string, std::string>> source_environment(const LoopbackSources& sources);

// Loads the main window's page again and waits until the plain expression `ready` reads true
// in the new page (within the patience).
bool reload(Program& p, const std::string& ready);

// Waits until the interface of `window` shows a pane and its hook is up (within the patience).
bool wait_window_ready(Program& p, const std::string& window);

// Where one start's time went, in ms after the program's start, read from the main window's
// performance entries once `painted` (a mark of its page hook) has come; -1 where the page has
// no such entry.
struct StartTimeline {
    double navigation = -1;  // the page's time origin: the core's start-up and the web process's
    double page = -1;        // the start page received
    double evaluated = -1;   // the bundle's top level run (DOMContentLoaded, after module scripts)
    double first_paint = -1; // the page's first contentful paint
    double painted = -1;     // the mark
};
StartTimeline read_start_timeline(Program& p, const std::string& painted);
// The main window's screen as it stands, as one static HTML document: its elements with their
// attributes and every style sheet's rules in a style element of its own, without the scripts and
// the style sheets' links (canvases come out blank). Shown by the bare page, it is what that
// screen costs the web view without the program's script.
// `for_react` is the same document with the interface's root emptied and drawn again by React
// while the page is parsed: the root's element tree as JSON in a data script, then
// `react_script`, the benchmark page's script (ui/bench-pages/reactScreen.ts, built with React's
// production build), inline. Shown by the bare page, it is what React itself costs the web view
// for that screen; empty when no script is given. Both are empty when the page did not answer.
struct SavedScreen {
    std::string html;
    std::string for_react;
};
SavedScreen save_screen(Program& p, const std::string& react_script);
// The benchmark mode of the walks: the number of runs NUVOR_E2E_BENCH asks for (at least one),
// none when it is not set; and how the runs' times are printed.
std::optional<int> bench_runs();
double median(std::vector<double> v);
std::string ms_list(const std::vector<double>& v); // "812 790 …", whole ms

// The BTCUSDT days of a Binance service for a walk started at `now`: UTC midnights of the last
// week up to tomorrow's (for a walk that passes midnight); its minutes of the last hour.
std::vector<kx_model::Bar> btc_days(std::int64_t now);
std::vector<kx_model::Bar> btc_minutes(std::int64_t now);
// Serves those klines and BTCUSDT's exchange info.
void serve_btcusdt(testkit::BinanceFake& binance, const std::vector<kx_model::Bar>& days, std::int64_t now);

// Pushes an AAPL price on the Yahoo price streamer and a BTCUSDT ticker on the Binance stream,
// each timed after the one before, again and again until `done` holds: a stream that the hub
// replaces while it reconciles its viewports drops what reached the replaced connection.
class PricePusher {
public:
    PricePusher(const YahooService& yahoo, testkit::YahooStreamer& streamer, testkit::BinanceFake& binance)
        : yahoo_(yahoo), streamer_(streamer), binance_(binance) {}
    // False when `done` did not hold within the patience.
    bool push_until(float aapl, double btc, const std::function<bool()>& done);
    // The time of the last BTCUSDT ticker (UTC ms).
    std::int64_t btc_time() const { return btc_time_; }

private:
    const YahooService& yahoo_;
    testkit::YahooStreamer& streamer_;
    testkit::BinanceFake& binance_;
    std::int64_t aapl_time_ = 0;
    std::int64_t btc_time_ = 0;
};

// Whether any process runs with `home` as its HOME: a program's web and network processes
// outlive it for a moment when it is killed.
bool processes_on(const std::filesystem::path& home);

// Saves a screenshot of the whole X screen.
bool screenshot(const std::filesystem::path& file);
// Saves one once the main window's page has drawn a frame of what it shows now.
bool screenshot(Program& p, const std::filesystem::path& file);

// A script giving each drawing of the active pane as drawn: its kind and, per anchor, the bar
// time, whether that time is a bar of the chart, and the anchor's price over that bar's close.
// It waits (within the patience) until `settled` holds for that reading `r`, then gives it as
// it is.
std::string drawings_reading(const std::string& settled);

} // namespace nuvor_desktop::e2e
