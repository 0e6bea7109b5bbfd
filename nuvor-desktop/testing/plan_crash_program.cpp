// The plan monitor in a process of its own, for the crash test: the stored plans of a database
// file watched over a hub whose scripted crypto source plays a fixed feed of one-minute bars.
// Built only with the tests, never installed.
//
// Variables (all set by the test):
//   NUVOR_CRASH_DB     the database file
//   NUVOR_CRASH_AT     the index of the first feed bar that has not closed yet: the earlier ones
//                      are history, and the clock stands just after that bar opened
//   NUVOR_CRASH_PAUSE  "none", or "<before|after>:<signal|any>:<n>": the n-th commit of this
//                      process (of a transaction that stored a signal, or of any transaction)
//                      stops just before its COMMIT, or just after it, prints "paused" and waits
//                      to be killed
//
// Standard input takes "bar <i>": feed bar i closes (the clock moves to it first). Standard
// output says "ready" once the worker's live feed is open, and one line per announcement:
// "plan-signal <id>:<plan>:<bar time>:<recovered>" and
// "plan-history-recovered <id>:<plan>:<bar time>:<recovered>,...".

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "plan_crash_feed.hpp"
#include "store_peer.hpp"
#include "testkit/fake_adapter.hpp"

namespace {

namespace crash = nuvor_desktop::plan_crash;

// Wall time set by the feed; waits take real time.
class FeedClock final : public kx_datahub::Clock {
public:
    explicit FeedClock(std::int64_t utc_ms) : utc_ms_(utc_ms) {}
    std::int64_t now_utc_ms() const override { return utc_ms_.load(); }
    Instant now_steady() const override { return system_->now_steady(); }
    kx_datahub::rt::Task<void> sleep_for(std::chrono::nanoseconds d) const override {
        return system_->sleep_for(d);
    }
    void set(std::int64_t utc_ms) { utc_ms_.store(utc_ms); }

private:
    std::shared_ptr<const kx_datahub::Clock> system_ = kx_datahub::Clock::system();
    std::atomic<std::int64_t> utc_ms_;
};

std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Where the store's own connection stops for the kill.
struct PausePoint {
    bool after = false;
    bool signals_only = true;
    int nth = 0; // 0: never
    int seen = 0;
    bool signal_in_transaction = false;
    bool pause_after_this = false;

    [[noreturn]] static void wait_for_the_kill() {
        say("paused");
        for (;;)
            pause();
    }
    // Whether the commit about to happen is the one.
    bool counts() {
        const bool matches = !signals_only || signal_in_transaction;
        signal_in_transaction = false;
        return matches && nth > 0 && ++seen == nth;
    }
};

PausePoint parse_pause(const std::string& text) {
    PausePoint p;
    if (text == "none" || text.empty())
        return p;
    const auto a = text.find(':');
    const auto b = text.find(':', a + 1);
    p.after = text.substr(0, a) == "after";
    p.signals_only = text.substr(a + 1, b - a - 1) == "signal";
    p.nth = std::atoi(text.c_str() + b + 1);
    return p;
}

void install_pause(kx_storage::SqliteStore& store, PausePoint& point) {
    sqlite3* db = kx_storage::SqliteStoreTestPeer::core(store).conn.raw();
    sqlite3_update_hook(
        db,
        [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string(table) == "plan_signals")
                static_cast<PausePoint*>(arg)->signal_in_transaction = true;
        },
        &point);
    sqlite3_rollback_hook(
        db, [](void* arg) { static_cast<PausePoint*>(arg)->signal_in_transaction = false; }, &point);
    sqlite3_commit_hook(
        db,
        [](void* arg) -> int {
            auto& p = *static_cast<PausePoint*>(arg);
            if (p.counts()) {
                if (!p.after)
                    PausePoint::wait_for_the_kill(); // the transaction is written, not committed
                p.pause_after_this = true;
            }
            return 0;
        },
        &point);
    // Called once a commit is in the log file.
    sqlite3_wal_hook(
        db,
        [](void* arg, sqlite3*, const char*, int) -> int {
            if (static_cast<PausePoint*>(arg)->pause_after_this)
                PausePoint::wait_for_the_kill();
            return SQLITE_OK;
        },
        &point);
}

std::string describe(const kx_storage::HistoryItem& item) {
    return fmt::format("{}:{}:{}:{}", item.id, item.signal.plan_id, item.signal.bar_time,
                       item.signal.recovered ? 1 : 0);
}

} // namespace

int main() {
    const char* db_path = std::getenv("NUVOR_CRASH_DB");
    const char* at_text = std::getenv("NUVOR_CRASH_AT");
    const char* pause_text = std::getenv("NUVOR_CRASH_PAUSE");
    if (db_path == nullptr || at_text == nullptr) {
        std::fputs("NUVOR_CRASH_DB and NUVOR_CRASH_AT are required\n", stderr);
        return 2;
    }
    const int at = std::atoi(at_text);
    const auto feed = crash::feed();

    auto opened = kx_storage::SqliteStore::open_file(db_path);
    if (!opened) {
        std::fprintf(stderr, "cannot open the store: %s\n", opened.error().message().c_str());
        return 2;
    }
    std::shared_ptr<kx_storage::SqliteStore> store = *opened;
    PausePoint point = parse_pause(pause_text ? pause_text : "none");
    install_pause(*store, point);

    auto clock = std::make_shared<FeedClock>(crash::opened_at(at));
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    auto crypto = std::make_shared<testkit::FakeAdapter>("crypto-fake", clock);
    crash::serve_crypto(*crypto);
    std::vector<kx_model::Bar> closed = crash::history(at);
    crypto->set_bars(closed);
    kx_datahub::AdapterRegistry registry;
    registry.register_adapter(crypto, {{kx_model::Market::Crypto, "BINANCE"}});
    auto hub = kx_datahub::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);

    nuvor_desktop::PlanMonitorTiming timing;
    timing.backoff = std::chrono::milliseconds(50);
    timing.max_backoff = std::chrono::milliseconds(400);
    auto monitor = nuvor_desktop::PlanMonitor::create(
        store, hub, std::make_shared<nuvor_desktop::StarSyncBus>(),
        [](const kx_storage::HistoryItem& item) { say("plan-signal " + describe(item)); },
        [](const std::vector<kx_storage::HistoryItem>& items) {
            std::string line = "plan-history-recovered ";
            for (std::size_t i = 0; i < items.size(); ++i)
                line += (i ? "," : "") + describe(items[i]);
            say(line);
        },
        timing);
    auto plans = store->plans();
    if (!plans) {
        std::fprintf(stderr, "cannot read the plans: %s\n", plans.error().message().c_str());
        return 2;
    }
    if (auto applied = monitor->apply_reconcile_plans(std::move(*plans)); !applied) {
        std::fprintf(stderr, "%s\n", applied.error().c_str());
        return 2;
    }
    const auto scope = crash::scope();
    for (;;) {
        const auto phase = monitor->status(scope);
        if (crypto->active_feeds() >= 1 && (phase == "WAITING" || phase == "LIVE"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    say("ready");

    const auto symbol = scope.symbol;
    std::string word;
    int index = 0;
    while (std::cin >> word >> index) {
        if (word != "bar" || index < 0 || static_cast<std::size_t>(index) >= feed.size())
            continue;
        const kx_model::Bar& bar = feed[static_cast<std::size_t>(index)];
        clock->set(crash::closing_at(index));
        closed.push_back(bar);
        crypto->set_bars(closed);
        (void)crypto->push(kx_model::InternalMarketEvent::BarClosed{symbol, kx_model::Timeframe::M1, bar});
    }
    (void)monitor->apply_reconcile_plans({});
    std::_Exit(0);
}
