/*
 * Runs the real program as a child process, drives its pages over two pipes, and serves it made-up
 * market data. Program sends a script as one line and takes one line back; eval_now is that single
 * exchange, and eval builds on it by starting an async body and polling the page until its result
 * is stored. A test waits until the interface is ready, evaluates scripts, then quits; the
 * timeline, saved screen and settled screenshot go through the same eval. YahooService computes
 * its daily bars once from a given time and answers chart requests from them, while its request
 * lists and splits are guarded by one mutex. The remaining helpers make bitcoin candles and push
 * live prices until a condition holds.
 */
#include "e2e_support.hpp"
#include "spawn_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "kx_model/json.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/certs.hpp"
#include "testkit/yahoo_streamer.hpp"

namespace nuvor_desktop::e2e {

namespace {

namespace json = kx_model::json;
using namespace std::chrono;

// The number of daily bars must stay at least as large as the number of intraday days, because
// intraday() subtracts one from the other as unsigned values.
constexpr int kDailyBars = 300;
constexpr int kIntradayDays = 10;
constexpr std::int64_t kMinute = 60'000;
// The source's connection check: a five-day AAPL chart without events.
constexpr std::string_view kConnectionCheck = "/v8/finance/chart/AAPL?interval=1d&range=5d";

// UTC ms of 09:30 New York on a local date.
std::int64_t ny_open(date::local_days day) {
    // The time zone database takes care of daylight saving: 09:30 in New York is 14:30 UTC in
    // winter and 13:30 in summer. The choice of the earliest keeps to_sys from throwing on an
    // ambiguous local time.
    const auto utc =
        date::locate_zone("America/New_York")->to_sys(day + hours{9} + minutes{30}, date::choose::earliest);
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
}

// fmt prints the shortest text that reads back as the same double, so the prices in the JSON equal
// those in the bars.
std::string number(double v) {
    return fmt::format("{}", v);
}

// Compares whole keys and returns the first match as it stands, without percent-decoding. For
// "/x?interval=5m&range=10d" the key "range" gives "10d". A missing key and an empty value both
// give an empty string, so callers cannot tell them apart.
std::string query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::size_t at = q + 1;
    while (at < target.size()) {
        auto end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        const std::string item = target.substr(at, end - at);
        const auto eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == key)
            return item.substr(eq + 1);
        at = end + 1;
    }
    return {};
}

// The bar depends on nothing but its time and the volume scale, so repeated requests and a
// restarted program see the same candle.
FixtureBar make_bar(std::int64_t time, double volume_scale) {
    const double c = fixture_close(time);
    // The body is never thinner than 0.75: a pointer on a close must not land as near the open,
    // which a drawing's snap to the candle's prices would then take.
    const double swing = std::cos(static_cast<double>(time / kMinute) / 7.0);
    // The sign of swing decides whether the candle falls or rises, and its size makes the body
    // 0.75 to 1.5 thick. With a close of 150 and a swing of -0.5 the open is 150 - 1.125, rounded
    // to 148.88; the wicks then reach 150.75 and 148.13.
    const double o = std::round((c + std::copysign(0.75 + 0.75 * std::abs(swing), swing)) * 100) / 100;
    return FixtureBar{time,
                      o,
                      std::max(o, c) + 0.75,
                      std::min(o, c) - 0.75,
                      c,
                      volume_scale * (1000 + (time / kMinute) % 997)};
}

// Writes the bars as parallel arrays, where one index means one bar across all six. The events
// text goes in unchanged right after the indicators, so it must be empty or start with its own
// comma.
std::string chart_document(const std::string& granularity, const std::vector<FixtureBar>& bars,
                           const std::string& events = {}) {
    std::string ts, o, h, l, c, v;
    for (const auto& b : bars) {
        // Chosen before ts grows, so the same separator serves all six arrays of this bar.
        const char* sep = ts.empty() ? "" : ",";
        ts += fmt::format("{}{}", sep, b.time / 1000);
        o += sep + number(b.open);
        h += sep + number(b.high);
        l += sep + number(b.low);
        c += sep + number(b.close);
        v += sep + number(b.volume);
    }
    return fmt::format(
        R"({{"chart":{{"result":[{{"meta":{{"dataGranularity":"{}","exchangeTimezoneName":"America/New_York"}},)"
        R"("timestamp":[{}],"indicators":{{"quote":[{{"open":[{}],"high":[{}],"low":[{}],"close":[{}],)"
        R"("volume":[{}]}}]}}{}}}],"error":null}}}})",
        granularity, ts, o, h, l, c, v, events);
}

} // namespace

std::int64_t unix_now_ms() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An answer without "ok", such as an {"err":...} document or the bare word timeout, gives a
// default value, so callers check the type before they use it. The value is copied out because the
// parsed document ends with this function.
json::Value ok_of(const std::string& answer) {
    auto doc = json::parse(answer);
    const json::Value* ok = doc ? doc->find("ok") : nullptr;
    return ok ? *ok : json::Value();
}

// An empty address adds no variable at all, so the program is not handed an empty override. The
// certificate file is added in every case.
std::vector<std::pair<std::string, std::string>> source_environment(const LoopbackSources& sources) {
    std::vector<std::pair<std::string, std::string>> env;
    const std::pair<const char*, const std::string*> named[] = {
        {"NUVOR_E2E_YAHOO_CHART", &sources.yahoo_chart},
        {"NUVOR_E2E_YAHOO_STREAM", &sources.yahoo_stream},
        {"NUVOR_E2E_BINANCE_REST", &sources.binance_rest},
        {"NUVOR_E2E_BINANCE_STREAM", &sources.binance_stream},
        {"NUVOR_E2E_EASTMONEY", &sources.eastmoney},
        {"NUVOR_E2E_OKX_REST", &sources.okx_rest},
        {"NUVOR_E2E_BITGET_REST", &sources.bitget_rest},
        {"NUVOR_E2E_BINANCE_USDM_REST", &sources.binance_usdm_rest},
        {"NUVOR_E2E_BINANCE_COINM_REST", &sources.binance_coinm_rest},
    };
    for (const auto& [name, value] : named) {
        if (!value->empty())
            env.emplace_back(name, *value);
    }
    env.emplace_back("NUVOR_E2E_CA_FILE", testkit::test_ca_file());
    return env;
}

// The close stays between 127 and 173: 150 plus a slow wave of 20 that repeats after about 57 days
// and a fast one of 3 that repeats after about 233 minutes. A daily bar is stamped at the opening,
// so its close equals that of the first minute bar of the day.
double fixture_close(std::int64_t time) {
    const double days = static_cast<double>(time) / 86'400'000.0;
    const double wave =
        20.0 * std::sin(days / 9.0) + 3.0 * std::sin(static_cast<double>(time / kMinute) / 37.0);
    return std::round((150.0 + wave) * 100) / 100;
}

// Whether a window's interface and its hook are up. A first start shows the legal notice in
// place of the application: it is accepted through its own button, as a user does, and the
// application opens behind it.
const char* const kReadyScript =
    "(() => { const accept = document.querySelector('[data-action=\"legal-accept\"]');"
    " if (accept) accept.click();"
    " return !!(window.__NUVOR_TEST__ && document.querySelector('.kx-pane')); })()";

// Polls until the window answers true, the time is up or the program has ended. One question may
// itself take the full patience, so the whole call can last longer than that.
bool wait_window_ready(Program& p, const std::string& window) {
    for (const auto end = steady_clock::now() + milliseconds(kPatienceMs);
         steady_clock::now() < end && p.alive();) {
        if (p.eval_now(kReadyScript, kPatienceMs, window) == "true")
            return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

// The reload is put off with a zero timeout so that the page can still answer "true" before it
// goes away. The mark lives on the old window object and is gone once the new document is there.
bool reload(Program& p, const std::string& ready) {
    // The old page marks itself, so that its answers do not count.
    if (p.eval_now("window.__e2eOldPage = true; setTimeout(() => location.reload(), 0); true") != "true")
        return false;
    // The caller's expression comes last, in parentheses, so it runs only after the new page has
    // its test hook and may use it freely.
    return p.wait_until("!window.__e2eOldPage && !!window.__NUVOR_TEST__ && (" + ready + ")");
}

// Walks back from today's New York date until it has 300 weekday openings. Public holidays are not
// left out, so they get bars too. The bars are fixed from here on: time that passes later adds
// none.
YahooService::YahooService(std::int64_t now_ms, const std::string& address)
    : now_ms_(now_ms), server_(address) {
    // The weekdays whose session has opened by now, newest last.
    const auto zone = date::locate_zone("America/New_York");
    date::local_days day =
        date::floor<date::days>(zone->to_local(sys_time<milliseconds>(milliseconds(now_ms))));
    // On a Monday at 08:00 in New York, Monday has not opened and the weekend is skipped, so
    // Friday is the first day taken.
    while (static_cast<int>(days_.size()) < kDailyBars) {
        const date::weekday wd{day};
        if (wd != date::Saturday && wd != date::Sunday && ny_open(day) <= now_ms)
            days_.push_back(ny_open(day));
        day -= date::days{1};
    }
    // The days were collected newest first. The rest of the class needs them ascending: intraday()
    // takes its days from the end, and the newest bar is read with back().
    std::reverse(days_.begin(), days_.end());
    for (std::int64_t t : days_)
        daily_.push_back(make_bar(t, 1000));
    // The newest daily bar is always current, whatever the day of the week: on a weekend (or a
    // Monday before the open) the last calendar day whose 09:30 has passed gets a bar too, so
    // the cache holds a bar less than a day old and a restart has nothing to sync.
    date::local_days today =
        date::floor<date::days>(zone->to_local(sys_time<milliseconds>(milliseconds(now_ms))));
    // On a Monday at 08:00 this steps back to Sunday, which is later than Friday, so a 301st daily
    // bar is added. On a weekday after the opening, today is already the last entry and nothing is
    // added. The extra day is not put into days_, so it has no intraday bars.
    if (ny_open(today) > now_ms)
        today -= date::days{1};
    if (ny_open(today) > days_.back())
        daily_.push_back(make_bar(ny_open(today), 1000));
    // Set last, when the bars are complete. The handler keeps a pointer to this object, so the
    // service must stay at the address where it was built.
    server_.set_handler([this](const testkit::RecordedRequest& req) { return answer(req); });
}

// The time is in Unix milliseconds. A split is only reported as an event, for instance 4 and 1 as
// "4:1"; the prices of the bars are not adjusted for it.
void YahooService::add_split(std::int64_t time, double numerator, double denominator) {
    std::lock_guard lock(mu_);
    splits_.push_back(Split{time, numerator, denominator});
}

// Covers the last ten weekday sessions. A full session has 390 minutes, so 5-minute bars come to
// 78 a day, while the current day stops at the time given to the constructor.
std::vector<FixtureBar> YahooService::intraday(int minutes) const {
    std::vector<FixtureBar> out;
    const std::int64_t step = minutes * kMinute;
    for (std::size_t i = days_.size() - kIntradayDays; i < days_.size(); ++i) {
        // 09:30 to 16:00, bars that have started by now.
        for (std::int64_t t = days_[i]; t < days_[i] + 390 * kMinute && t <= now_ms_; t += step)
            out.push_back(make_bar(t, minutes));
    }
    return out;
}

// Chart requests are recorded before the mode is looked at, so those that are refused or dropped
// appear in the lists too. The modes then apply to every target, not just to charts.
testkit::HttpReply YahooService::answer(const testkit::RecordedRequest& req) {
    const bool chart = req.target.rfind("/v8/finance/chart/", 0) == 0;
    if (chart) {
        // The lock ends with this block, because the rate-limit branch and the splits further down
        // take the same mutex again.
        std::lock_guard lock(mu_);
        requested_.push_back(steady_clock::now());
        // A connection check is left out of the log, so tests can count real chart loads, but its
        // time is still kept in requested_.
        if (req.target != kConnectionCheck)
            log_.push_back(Asked{unix_now_ms(), req.target});
    }
    switch (mode_.load()) {
    case Mode::RateLimited: {
        std::lock_guard lock(mu_);
        limited_.push_back(steady_clock::now());
        testkit::HttpReply r = testkit::HttpReply::json(R"({"finance":{"error":"Too Many Requests"}})", 429);
        r.headers.emplace_back("Retry-After", std::to_string(retry_after_s_.load()));
        return r;
    }
    case Mode::Silent: {
        // The connection closes without an answer.
        testkit::HttpReply r;
        r.raw = std::string();
        return r;
    }
    case Mode::Normal:
        break;
    }
    if (!chart)
        return testkit::HttpReply::json(R"({"error":"not served here"})", 404);
    const std::string interval = query_value(req.target, "interval");
    std::vector<FixtureBar> bars;
    if (interval == "1d") {
        bars = daily_;
    } else if (interval.size() > 1 && interval.back() == 'm') {
        // atoi stops at the letter, so "5m" gives 5. A length that does not divide the 390-minute
        // session leaves the list empty: "30m" gives 13 bars a day, "60m" an empty chart.
        const int minutes = std::atoi(interval.c_str());
        if (minutes > 0 && 390 % minutes == 0)
            bars = intraday(minutes);
        // Moves the close of the newest intraday bar to imitate a price that has changed since the
        // last request. High and low are widened where needed so that the candle still encloses
        // its close. Daily bars stay as they are.
        if (const double shift = newest_shift_.load(); shift != 0.0 && !bars.empty()) {
            FixtureBar& newest = bars.back();
            newest.close = std::round((newest.close + shift) * 100) / 100;
            newest.high = std::max(newest.high, newest.close);
            newest.low = std::min(newest.low, newest.close);
        }
    } else {
        return testkit::HttpReply::json(R"({"chart":{"result":null,"error":{"code":"Bad Request"}}})", 400);
    }
    const std::string range = query_value(req.target, "range");
    const std::string from = query_value(req.target, "period1");
    const std::string to = query_value(req.target, "period2");
    std::vector<FixtureBar> served;
    if (!range.empty()) {
        // The leading number is taken as a count of bars, so "5d" with daily bars serves the five
        // newest. A count above the number of bars serves all of them.
        const std::size_t n =
            std::min<std::size_t>(bars.size(), static_cast<std::size_t>(std::atoi(range.c_str())));
        served.assign(bars.end() - static_cast<std::ptrdiff_t>(n), bars.end());
    } else {
        // The request gives seconds and the bars hold milliseconds. The start is included and the
        // end is not, so two adjoining requests never share a bar; a missing bound leaves that
        // side open.
        const std::int64_t lo = from.empty() ? 0 : std::atoll(from.c_str()) * 1000;
        const std::int64_t hi = to.empty() ? INT64_MAX : std::atoll(to.c_str()) * 1000;
        for (const auto& b : bars)
            if (b.time >= lo && b.time < hi)
                served.push_back(b);
    }
    // The splits of the served days, when the request asks for events.
    std::string events;
    if (!served.empty() && req.target.find("events=") != std::string::npos) {
        std::lock_guard lock(mu_);
        for (const Split& s : splits_) {
            // Only splits between the first and the last served bar are reported, both ends
            // included.
            if (s.time < served.front().time || s.time > served.back().time)
                continue;
            events +=
                fmt::format(R"({}"{}":{{"date":{},"numerator":{},"denominator":{},"splitRatio":"{}:{}"}})",
                            events.empty() ? "" : ",", s.time / 1000, s.time / 1000, number(s.numerator),
                            number(s.denominator), number(s.numerator), number(s.denominator));
        }
        // The leading comma joins the object to the indicators before it in chart_document, and
        // the closing braces end "splits" and "events".
        if (!events.empty())
            events = R"(,"events":{"splits":{)" + events + "}}";
    }
    return testkit::HttpReply::json(chart_document(interval, served, events));
}

std::size_t YahooService::chart_requests() const {
    return chart_targets().size();
}

std::vector<std::string> YahooService::chart_targets() const {
    std::vector<std::string> out;
    for (const Asked& a : chart_log())
        out.push_back(a.target);
    return out;
}

// Counted from the server's own record, since answer() keeps these requests out of log_.
std::size_t YahooService::connection_checks() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
        n += r.target == kConnectionCheck ? 1 : 0;
    return n;
}

// Returns a copy made under the lock, so a test can walk through it while further requests arrive.
std::vector<YahooService::Asked> YahooService::chart_log() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<steady_clock::time_point> YahooService::limited_at() const {
    std::lock_guard lock(mu_);
    return limited_;
}

std::vector<steady_clock::time_point> YahooService::requested_at() const {
    std::lock_guard lock(mu_);
    return requested_;
}

// Prepares the environment and the pipes, then starts the program. If a pipe cannot be made it
// returns without a child, and the calls that follow report failure through their results.
Program::Program(const std::string& executable, const std::filesystem::path& home,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::filesystem::path& standard_error) {
    // down carries commands to the program and up brings its replies; in each pair index 0 is the
    // reading end and index 1 the writing end.
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
        return;
    // Taken before the spawn, so the start timeline includes the time it takes to create the
    // process.
    started_ms_ = unix_now_ms();
    std::vector<std::pair<std::string, std::string>> vars{{"HOME", home.string()},
                                                          {"XDG_DATA_HOME", (home / "data").string()},
                                                          {"XDG_CACHE_HOME", (home / "cache").string()}};
    // The configuration folder in the home, not the one this process may have been given.
    std::filesystem::path config = home / ".config";
    // A configuration folder named by the caller takes precedence, and the Downloads entry below
    // is then written into that folder.
    const auto named =
        std::find_if(env.begin(), env.end(), [](const auto& v) { return v.first == "XDG_CONFIG_HOME"; });
    if (named == env.end())
        vars.emplace_back("XDG_CONFIG_HOME", config.string());
    else
        config = named->second;
    // Written only when absent, so a file that the test has prepared is kept.
    if (std::error_code ec; !std::filesystem::exists(config / "user-dirs.dirs", ec)) {
        std::filesystem::create_directories(config, ec);
        std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    }
    vars.insert(vars.end(), env.begin(), env.end());
    // The driver's two pipe ends become descriptors 3 and 4 of the program (dup2 leaves them open
    // across exec; the originals close there); a file for its standard error becomes descriptor 2.
    std::vector<std::pair<int, int>> fds{{down[0], 3}, {up[1], 4}};
    // Opened for appending, so several starts that name the same file leave their messages one
    // after the other.
    const int err = standard_error.empty()
                        ? -1
                        : ::open(standard_error.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0)
        fds.emplace_back(err, 2);
    // The program's ends are closed here after the spawn. If this process kept the writing end of
    // up, a read would never see the end of the stream after the program has gone.
    pid_ = nuvor_testing::spawn_program(executable, vars, fds);
    ::close(down[0]);
    ::close(up[1]);
    if (err >= 0)
        ::close(err);
    to_ = down[1];
    from_ = up[0];
}

Program::~Program() {
    // alive() is asked first because it also collects a program that has already ended; its
    // process number is then no longer ours to signal.
    if (pid_ > 0 && alive()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (to_ >= 0)
        ::close(to_);
    if (from_ >= 0)
        ::close(from_);
}

// Asks without blocking: 0 from waitpid means still running. When the program has ended, this call
// collects it and drops its exit status, so a later quit() returns -1.
bool Program::alive() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return r == 0;
}

// Polling has an effect here: the ready script also presses the accept button of the legal notice.
bool Program::wait_ready() {
    return wait_until(kReadyScript);
}

// Looks at the notice without accepting it, so it has to be called before wait_ready(), which
// would click it away.
bool Program::wait_legal_notice() {
    return wait_until("!!document.querySelector('.kx-legal-first-run [data-action=\"legal-accept\"]')"
                      " && !document.querySelector('.kx-app')");
}

// Only the answer text "true" counts, so the script should be an expression that gives a boolean.
// It is evaluated again about every 100 ms and must bear repetition.
bool Program::wait_until(const std::string& script) {
    std::string ready;
    const auto started = steady_clock::now();
    for (const auto end = started + milliseconds(kPatienceMs);
         ready != "true" && steady_clock::now() < end && alive();) {
        ready = eval_now(script, kPatienceMs);
        if (ready != "true")
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ready != "true") {
        // What the window shows, for the failure's report: a page that never answered tells
        // apart from one that answered but never got there.
        const std::string page =
            alive() ? eval_now("JSON.stringify([document.readyState, location.href,"
                               " (document.body && document.body.innerText || '').slice(0, 300)])",
                               5'000)
                    : "the program has ended";
        std::fprintf(
            stderr, "[e2e] waited %lld ms for %s\n[e2e] last answer: %s\n[e2e] the page: %s\n",
            static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - started).count()),
            script.substr(0, 120).c_str(), ready.c_str(), page.c_str());
    }
    return ready == "true";
}

// The script is encoded as a JSON string, which turns its line breaks into escapes and keeps the
// command on one line. A script 1 + 1 for the main window goes out as js "1 + 1"; other windows
// are addressed as js@ and their name.
std::string Program::eval_now(const std::string& script, int timeout_ms, const std::string& window) {
    if (to_ < 0)
        return "timeout";
    const std::string line = (window == "main" ? "js " : "js@" + window + " ") + json::to_text(script) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "timeout";
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            const std::string reply = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            // Replies carry no number and are matched by order alone. After two calls that timed
            // out, the next two lines belong to them and are dropped, and the third is the answer
            // to this call.
            if (unanswered_ > 0) {
                --unanswered_;
                continue;
            }
            // The reply line is a JSON string that holds the JSON text of the script's value, and
            // one layer is removed here. The leading exclamation mark tells eval() that the driver
            // failed and not the script.
            auto text = json::from_text<std::string>(reply);
            return text ? *text : "!bad driver reply";
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            // The program may still answer later, so the missing reply is counted for the next
            // call to skip.
            ++unanswered_;
            return "timeout";
        }
        pollfd p{from_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(from_, buf, sizeof buf);
        // The program has closed its end or the read failed. No reply can follow, so nothing is
        // added to the count.
        if (n <= 0)
            return "timeout";
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

// Runs an async body, which one exchange with the driver cannot wait for: the first call starts it
// and later calls ask for its result. The answer is {"ok":value}, or {"err":message} when the body
// throws; a body that returns nothing gives {}. The counter gives each run its own window
// property, so a late result cannot be taken for that of another run.
std::string Program::eval(const std::string& body, int timeout_ms, const std::string& window) {
    const std::string key = "__e2e" + std::to_string(++counter_);
    const std::string started = eval_now(
        "(async()=>{" + body + "})().then(v=>{window." + key + "=JSON.stringify({ok:v});},e=>{window." + key +
            "=JSON.stringify({err:typeof e==='string'?e:String(e&&e.message||e)});});true",
        kPatienceMs, window);
    if (started != "true")
        return started;
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    while (steady_clock::now() < deadline) {
        // An undefined property is turned into null, which means not finished yet. A stored result
        // is a string and arrives with its quotes, so it cannot be mistaken for that.
        const std::string r =
            eval_now("window." + key + "===undefined?null:window." + key, kPatienceMs, window);
        if (r == "timeout" || (!r.empty() && r[0] == '!'))
            return r;
        if (r != "null") {
            auto text = json::from_text<std::string>(r);
            return text ? *text : r;
        }
        std::this_thread::sleep_for(milliseconds(40));
    }
    return "timeout";
}

// Asks the program to end and waits for it. The result is the raw wait status, in which exit code
// 1 appears as 256. It is -1 if the program had already been collected or had to be killed after
// the timeout.
int Program::quit(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    const char line[] = "quit\n";
    (void)!::write(to_, line, sizeof line - 1);
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    int status = 0;
    while (steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

// SIGKILL cannot be handled, so the program gets no chance to save or tidy up. The wait makes sure
// that it is gone before a test starts another one on the same home.
void Program::kill_now() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Waits for the named mark for up to 2400 rounds of 25 ms, about a minute, and then reads all
// times at once. If the mark never comes the script returns null and the timeline keeps its
// initial values. The name is placed between single quotes, so it must not contain one.
StartTimeline read_start_timeline(Program& p, const std::string& painted) {
    // Every time on the page's clock, turned into Unix ms by its origin. (The custom schemes'
    // loads leave no resource entries: the bundle and the command calls are not among them.)
    const std::string r = p.eval(fmt::format(
        "const h = window.__NUVOR_TEST__; const at = (t) => (t > 0 ? h.timeOrigin + t : -1);"
        "for (let i = 0; !(h.marks['{0}'] > 0); ++i) {{ if (i > 2400) return null;"
        " await new Promise(f => setTimeout(f, 25)); }}"
        "const nav = performance.getEntriesByType('navigation')[0];"
        "const fcp = performance.getEntriesByName('first-contentful-paint')[0];"
        "return [h.timeOrigin, at(nav ? nav.responseEnd : 0), at(nav ? nav.domContentLoadedEventEnd : 0),"
        " at(fcp ? fcp.startTime : 0), at(h.marks['{0}'])]",
        painted));
    StartTimeline t;
    auto doc = kx_model::json::parse(r);
    const kx_model::json::Value* ok = doc ? doc->find("ok") : nullptr;
    if (ok == nullptr || !ok->is_array() || ok->as_array().size() != 5)
        return t;
    const auto& v = ok->as_array();
    const double start = static_cast<double>(p.started_unix_ms());
    // The order of these fields must match the order of the array that the script returns.
    double* at[] = {&t.navigation, &t.page, &t.evaluated, &t.first_paint, &t.painted};
    // Turns Unix time into milliseconds since the start: a start at 1,000,000 and a value of
    // 1,000,850 give 850. A missing time stays -1.
    for (std::size_t i = 0; i < 5; ++i)
        *at[i] = v[i].is_number() && v[i].as_number() > 0 ? v[i].as_number() - start : -1;
    return t;
}

// Works on a clone, so the live page is not changed. A style sheet whose rules may not be read
// makes the script throw, and the result is then empty. Without a React script just the plain copy
// is filled in.
SavedScreen save_screen(Program& p, const std::string& react_script) {
    // The document without its scripts and style sheets' links, every rule in one style element;
    // then, for React, the same copy with the root's texts and elements moved into a data script
    // as [tag, attributes, children] ('<' escaped so that the script holds no end tag).
    const std::string r = p.eval(
        "const rules = [...document.styleSheets].map((sheet) => "
        "[...sheet.cssRules].map((rule) => rule.cssText)"
        ".join('\\n')).join('\\n');"
        "const copy = document.documentElement.cloneNode(true);"
        "copy.querySelectorAll('script, link[rel=stylesheet], "
        "link[rel=modulepreload]').forEach((e) => e.remove());"
        "const style = document.createElement('style'); style.textContent = rules;"
        "copy.querySelector('head').append(style);"
        "const html = '<!doctype html>' + copy.outerHTML;"
        "const tree = (n) => n.nodeType === 3 ? n.data : n.nodeType !== 1 ? null"
        " : [n.localName, Object.fromEntries([...n.attributes].map((a) => [a.name, a.value])),"
        " [...n.childNodes].map(tree).filter((c) => c !== null)];"
        "const root = copy.querySelector('#root');"
        "const saved = [...root.childNodes].map(tree).filter((c) => c !== null);"
        "root.replaceChildren();"
        "const data = document.createElement('script'); data.type = 'application/json';"
        "data.id = 'nuvor-saved-tree'; data.textContent = JSON.stringify(saved).replace(/</g, '\\\\u003c');"
        "copy.querySelector('body').append(data);"
        "return [html, '<!doctype html>' + copy.outerHTML]");
    const json::Value pages = ok_of(r);
    if (!pages.is_array() || pages.as_array().size() != 2 || !pages.as_array()[0].is_string() ||
        !pages.as_array()[1].is_string())
        return {};
    SavedScreen screen{pages.as_array()[0].as_string(), {}};
    std::string page = pages.as_array()[1].as_string();
    // Searched from the end to find the document's own closing tag, so that the script is inserted
    // after the data element it reads.
    const std::size_t end = page.rfind("</body>");
    if (react_script.empty() || end == std::string::npos)
        return screen;
    // An end tag inside the script would end it early; "<\/" means the same in its strings.
    std::string inline_script = react_script;
    // Two characters become three, and a step of 3 continues behind the replacement: "</script>"
    // turns into "<\/script>".
    for (std::size_t at = 0; (at = inline_script.find("</", at)) != std::string::npos; at += 3)
        inline_script.replace(at, 2, "<\\/");
    page.insert(end, "<script>" + inline_script + "</script>");
    screen.for_react = std::move(page);
    return screen;
}

// No variable means no benchmark. A value that is not a number still asks for one, so "5" gives 5
// runs, while "yes" and "0" give 1.
std::optional<int> bench_runs() {
    const char* runs = std::getenv("NUVOR_E2E_BENCH");
    if (runs == nullptr)
        return std::nullopt;
    return std::max(1, std::atoi(runs));
}

// Sorts its own copy, so the caller's order is kept. For an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3. An empty list gives -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

// Whole milliseconds separated by spaces: 12.4 and 15.6 become "12 16".
std::string ms_list(const std::vector<double>& v) {
    std::string out;
    for (double x : v)
        out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
    return out;
}

// Captures the whole root window with ImageMagick's import and returns false as soon as one
// capture fails. The two working files lie beside the target, whose path is quoted for the shell
// and must not contain a single quote.
bool screenshot(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    fs::create_directories(file.parent_path());
    // The X server shows the page's frames a little after the page has made them: captures
    // are repeated until two in a row are the same (at most 4 s).
    const fs::path a = file.string() + ".a.png";
    const fs::path b = file.string() + ".b.png";
    auto grab = [](const fs::path& to) {
        // The date and time chunks are left out because they would make two captures of the same
        // picture differ in their bytes.
        return std::system(("import -window root -define png:exclude-chunks=date,time '" + to.string() +
                            "' 2>/dev/null")
                               .c_str()) == 0;
    };
    auto read = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    if (!grab(a))
        return false;
    for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(milliseconds(250));
        if (!grab(b))
            return false;
        if (read(a) == read(b))
            break;
        // The newer capture becomes the one to compare with next. If the picture never settles,
        // the last capture is the one that is kept.
        fs::rename(b, a);
    }
    fs::rename(a, file);
    // After a match the second file is still there; after the last round without one it has
    // already been renamed, and removing a missing file is not an error.
    fs::remove(b);
    return true;
}

// Finds processes by the HOME they were started with, which also covers helper processes that
// inherited it. The whole entry is compared, so a home named "a" does not match "ab". Processes
// whose environment cannot be read are passed over.
bool processes_on(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    const std::string wanted = "HOME=" + home.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the directories named by a number belong to processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(in, var, '\0'))
            if (var == wanted)
                return true;
    }
    return false;
}

bool screenshot(Program& p, const std::filesystem::path& file) {
    // The callback of the first frame runs before that frame is painted; the second one shows that
    // the page has moved on to the next frame, so changes made before the call have been drawn.
    const std::string drawn =
        p.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
    return drawn == R"({"ok":true})" && screenshot(file);
}

// Builds a body for eval() that reads the drawings until the caller's expression over r holds.
// Each anchor's price is given as a ratio to the close of its candle, or null where there is no
// candle. When the time runs out the last reading is returned all the same, so a failed test can
// show it.
std::string drawings_reading(const std::string& settled) {
    return std::string(kPagePoll) +
           "const h = window.__NUVOR_TEST__;"
           "const read = () => { const d = h.drawings(); if (!d.ready) return null;"
           " return d.drawn.map(x => [x.kind, x.anchors.map(a => { const c = h.candle(a.utcMs);"
           " return [a.utcMs, !!c, c ? a.price / c.close : null]; })]); };"
           "let r = null; for (const end = performance.now() + " NUVOR_E2E_PATIENCE
           "; performance.now() < end;) { r = read();"
           " if (r && (" +
           settled +
           ")) break; await new Promise(f => setTimeout(f, 25)); }"
           "return r;";
}

// Eight daily bars in ascending order, from six days ago to tomorrow in UTC. The opens fall by 150
// a day: 40900 for the oldest, 40000 for today and 39850 for tomorrow.
std::vector<kx_model::Bar> btc_days(std::int64_t now) {
    constexpr std::int64_t kDay = 86'400'000;
    std::vector<kx_model::Bar> out;
    const std::int64_t today = now - now % kDay;
    for (std::int64_t i = 6; i >= -1; --i) {
        const double open = 40000 + static_cast<double>(i) * 150;
        out.push_back({today - i * kDay, open, open + 400, open - 300, open + 120, 900});
    }
    return out;
}

// Sixty equal minute bars in ascending order, the last one being the minute that contains now.
std::vector<kx_model::Bar> btc_minutes(std::int64_t now) {
    std::vector<kx_model::Bar> out;
    const std::int64_t last = now - now % kMinute;
    for (std::int64_t i = 59; i >= 0; --i) {
        out.push_back({last - i * kMinute, 40100, 40110, 40090, 40105, 1.5});
    }
    return out;
}

// The daily bars come from the caller, who may have changed them, while the minutes are made here
// from the same now. The exchange information lists this one pair, so the fake offers no other.
void serve_btcusdt(testkit::BinanceFake& binance, const std::vector<kx_model::Bar>& days, std::int64_t now) {
    binance.set_klines("BTCUSDT", "1d", days);
    binance.set_klines("BTCUSDT", "1m", btc_minutes(now));
    binance.set_exchange_info(
        R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"}]})");
}

// Sends both prices every 250 ms until the condition holds, so a program that subscribes late
// still receives them. The times are set once per call and advance by at least 1000 ms each time:
// if the last crypto push was stamped 5000 and the clock says 5200, the next is stamped 6000.
// Without that step a new price could carry the time of the former one.
bool PricePusher::push_until(float aapl, double btc, const std::function<bool()>& done) {
    // AAPL's within the newest day of the chart service, which has a bar whatever the weekday;
    // the crypto price timed now: a quote the hub built from the stored minutes must not be newer.
    aapl_time_ =
        std::max(aapl_time_ + 1000, std::min(yahoo_.daily().back().time + 30 * kMinute, unix_now_ms()));
    btc_time_ = std::max(btc_time_ + 1000, unix_now_ms());
    testkit::PricingMessage m;
    m.id = "AAPL";
    m.price = aapl;
    m.time = aapl_time_;
    m.market_hours = 1;
    const std::string ticker = testkit::BinanceFake::ticker_frame("BTCUSDT", btc, 1.5, btc_time_);
    // The condition is checked right after each push and again only after the pause, so it should
    // look at the present state and return quickly.
    for (const auto end = steady_clock::now() + milliseconds(kPatienceMs); steady_clock::now() < end;) {
        streamer_.push(m);
        binance_.ws().broadcast(ticker);
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(250));
    }
    return false;
}

} // namespace nuvor_desktop::e2e
