/*
 * Lets hub tests control a provider's answers and observe how the hub uses it. A test fills in a
 * Script, wraps it in a ScriptedAdapter, registers that and creates a hub on the store and
 * executor of an Env. The adapters hold the Script by shared pointer, so a test can change answers
 * and read counters while the hub works. Since that work runs on runtime threads, the tests poll
 * for its effects with eventually.
 */
#pragma once

// A provider whose every answer the test scripts, shared by the copies with_config makes, and
// a hub over a real database file in a temporary folder.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/park.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace hubtest {

using namespace std::chrono_literals;
using kx_datahub::AdapterPtr;
using kx_datahub::DataHubError;
using kx_datahub::Duration;
using kx_datahub::HubResult;
using kx_model::SymbolInfo;

// One scripted probe answer: a latency, an error, or a hang.
struct ProbeAnswer {
    // Latency is looked at first, then error. With neither set the probe hangs.
    std::optional<Duration> latency;
    std::optional<DataHubError> error;
    static ProbeAnswer ok(Duration d) { return {d, std::nullopt}; }
    static ProbeAnswer fail(DataHubError e) { return {std::nullopt, std::move(e)}; }
    static ProbeAnswer hang() { return {}; }
};

// The adapter copies caps.id, cache_id and group when it is constructed, so set these before
// making one. The other settings are read at each call and may change later.
struct Script {
    // The adapter holds this while it reads capabilities, calendars, catalogs, search results or
    // probe answers and while it appends to configured. It is not held across a co_await.
    std::mutex mu;
    kx_datahub::ProviderCapabilities caps;
    std::string cache_id;
    std::string group;
    kx_datahub::CatalogMode mode = kx_datahub::CatalogMode::LiveSearch;
    bool accepts_empty = false;
    std::vector<SymbolInfo> catalog;
    std::optional<DataHubError> catalog_error;
    std::vector<SymbolInfo> search_results;
    std::optional<DataHubError> search_error;
    std::optional<DataHubError> config_error;
    // When false, with_config succeeds but returns a null adapter, which differs from failing with
    // config_error.
    bool config_copies = true;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter;
    // If the list is empty, a probe answers with 1 ms.
    std::vector<ProbeAnswer> rest;   // consumed in order; the last one repeats
    std::vector<ProbeAnswer> stream; // likewise
    std::optional<kx_datahub::SessionCalendar> observed;
    std::optional<kx_model::SessionKind> kind;
    bool overnight = false;
    bool equity_sessions = true;
    bool needs_stored_endpoint = false;
    Duration search_timeout = 2500ms;
    // With a gate, catalog downloads and searches wait for a permit.
    std::shared_ptr<kx_datahub::rt::Semaphore> gate;
    // Counted before the gate, so a download still waiting for its permit is included.
    std::atomic<int> catalog_fetches{0};
    std::atomic<int> searches{0};
    // Catalog downloads running now and at most, of this script and of the scripts that share
    // `together` with it.
    struct Running {
        std::atomic<int> now{0};
        std::atomic<int> most{0};
        // Raises the peak to n unless another thread has stored a higher one. A failed exchange
        // reloads seen: with n = 3 and seen = 2, if another thread stores 4 first, seen becomes 4
        // and the loop ends without lowering the peak.
        void enter() {
            const int n = ++now;
            int seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
        }
    };
    Running running;
    std::shared_ptr<Running> together;
    std::atomic<int> rest_probes{0};
    std::atomic<int> stream_probes{0};
    // Key and endpoint of each with_config call in order, including calls that then return an
    // error or a null adapter.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> configured;
};

// Stateless apart from its key, endpoint and copied names: answers and counters live in the
// Script, so calls on any copy add to the same counts.
class ScriptedAdapter : public kx_datahub::ProviderAdapter {
public:
    // The names are copied because id(), cache_id() and connection_group() return views, which
    // need storage that stays unchanged for the adapter's lifetime.
    explicit ScriptedAdapter(std::shared_ptr<Script> script, std::optional<std::string> key = {},
                             std::optional<std::string> endpoint = {})
        : script_(std::move(script)), id_(script_->caps.id), cache_id_(script_->cache_id),
          group_(script_->group) {
        // The parameters hide the members of the same name, hence this->.
        this->key = std::move(key);
        this->endpoint = std::move(endpoint);
    }

    std::string_view id() const override { return id_; }
    kx_datahub::ProviderCapabilities capabilities() const override {
        std::lock_guard lock(script_->mu);
        return script_->caps;
    }
    kx_datahub::ProviderTraits traits() const override {
        kx_datahub::ProviderTraits t;
        t.catalog_mode = script_->mode;
        t.accepts_empty_catalog = script_->accepts_empty;
        t.symbol_search_timeout = script_->search_timeout;
        t.includes_overnight_bars = script_->overnight;
        t.supports_equity_sessions = script_->equity_sessions;
        t.needs_stored_endpoint = script_->needs_stored_endpoint;
        return t;
    }
    std::string_view connection_group() const override { return group_; }
    std::string_view cache_id() const override { return cache_id_; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return script_->limiter; }
    std::optional<kx_datahub::SessionCalendar> observed_sessions(const kx_model::SymbolId&, std::int64_t,
                                                                 std::int64_t) const override {
        std::lock_guard lock(script_->mu);
        return script_->observed;
    }
    std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& s,
                                                      std::int64_t t) const override {
        if (script_->kind)
            return script_->kind;
        // Without a scripted kind the base class decides.
        return ProviderAdapter::session_kind(s, t);
    }
    HubResult<AdapterPtr> with_config(std::optional<std::string> k,
                                      std::optional<std::string> e) const override {
        std::lock_guard lock(script_->mu);
        // Recorded before the outcomes below, so refused configurations are visible to the test as
        // well.
        script_->configured.emplace_back(k, e);
        if (script_->config_error)
            return kx_datahub::hub_error(*script_->config_error);
        if (!script_->config_copies)
            return AdapterPtr{};
        return std::make_shared<ScriptedAdapter>(script_, std::move(k), std::move(e));
    }
    kx_datahub::rt::Task<HubResult<std::vector<SymbolInfo>>> fetch_catalog() override {
        // The local copy lives in the coroutine frame and keeps the script alive while the task is
        // suspended, even if the adapter is replaced and destroyed meanwhile.
        auto s = script_;
        ++s->catalog_fetches;
        // Entered before the gate, so downloads held at the gate count as running and overlapping
        // ones show up in most.
        s->running.enter();
        if (s->together)
            s->together->enter();
        // The permit's scope is this one statement: the gate delays the answer but does not cover
        // the rest of the body.
        if (s->gate)
            auto permit = co_await s->gate->acquire();
        --s->running.now;
        if (s->together)
            --s->together->now;
        // Taken only after the wait, so the answer reflects what the script holds when the gate
        // opens, not when the call began.
        std::lock_guard lock(s->mu);
        if (s->catalog_error)
            co_return kx_datahub::hub_error(*s->catalog_error);
        co_return s->catalog;
    }
    kx_datahub::rt::Task<HubResult<std::vector<SymbolInfo>>>
    search_symbols(std::string, std::optional<kx_model::Market>) override {
        auto s = script_;
        ++s->searches;
        if (s->gate)
            auto permit = co_await s->gate->acquire();
        std::lock_guard lock(s->mu);
        if (s->search_error)
            co_return kx_datahub::hub_error(*s->search_error);
        co_return s->search_results;
    }
    kx_datahub::rt::Task<HubResult<Duration>> connection_latency() override {
        co_return co_await probe(script_, false);
    }
    kx_datahub::rt::Task<HubResult<Duration>> websocket_latency() override {
        co_return co_await probe(script_, true);
    }
    kx_datahub::rt::Task<HubResult<std::vector<kx_model::Bar>>> fetch_bars(kx_datahub::BarRequest) override {
        co_return std::vector<kx_model::Bar>{};
    }
    // Fails every subscription with a network error, so no live feed ever starts from this
    // adapter.
    kx_datahub::rt::Task<HubResult<kx_datahub::SubHandle>> subscribe(kx_model::SymbolId, kx_model::Timeframe,
                                                                     kx_datahub::EventSender) override {
        co_return kx_datahub::hub_error(DataHubError::network("no feed"));
    }

    std::optional<std::string> key;
    std::optional<std::string> endpoint;

private:
    // Static, with the script passed by value, so a long hang does not depend on the adapter still
    // existing.
    static kx_datahub::rt::Task<HubResult<Duration>> probe(std::shared_ptr<Script> s, bool stream) {
        ProbeAnswer answer;
        {
            // The enclosing block releases the lock before the sleep below. A hanging probe would
            // otherwise keep the mutex and block every other call that needs it.
            std::lock_guard lock(s->mu);
            auto& list = stream ? s->stream : s->rest;
            const int n = stream ? s->stream_probes++ : s->rest_probes++;
            // n counts the earlier probes and is capped at the last index: with two answers, the
            // first three probes use entries 0, 1 and 1.
            if (!list.empty())
                answer = list[std::min<std::size_t>(static_cast<std::size_t>(n), list.size() - 1)];
            else
                answer = ProbeAnswer::ok(1ms);
        }
        if (answer.latency)
            co_return *answer.latency;
        if (answer.error)
            co_return kx_datahub::hub_error(*answer.error);
        // Sleeps on the system clock even when the hub runs on a fake one. Advancing the fake
        // clock therefore cannot wake the probe, and the hang does not count among the fake
        // clock's sleepers.
        co_await kx_datahub::Clock::system()->sleep_for(std::chrono::hours(1000));
        co_return kx_datahub::hub_error(DataHubError::network("woke up"));
    }

    std::shared_ptr<Script> script_;
    std::string id_;
    std::string cache_id_;
    std::string group_;
};

// Each script gets a group of its own, so providers are probed separately unless a test gives them
// the same group. The cache id differs from the id so that a mix-up of the two keys shows.
inline std::shared_ptr<Script> script(std::string id,
                                      std::vector<kx_model::Market> markets = {kx_model::Market::Us},
                                      std::optional<std::string> preset = "https://api.example.test") {
    auto s = std::make_shared<Script>();
    s->caps.id = id;
    s->caps.display_name = "Provider " + id;
    s->caps.markets = std::move(markets);
    s->caps.preset_endpoint = std::move(preset);
    s->caps.max_bars_per_request = 1000;
    s->caps.rate_limit_capacity = 10;
    s->caps.rate_limit_refill_per_sec = 2;
    s->caps.supports_endpoint_config = true;
    s->cache_id = id + "-cache";
    s->group = id;
    return s;
}

inline SymbolInfo info(kx_model::Market market, const std::string& exchange, const std::string& code,
                       std::optional<std::string> base = {}, std::optional<std::string> quote = {}) {
    SymbolInfo i;
    // The result is dereferenced unchecked, so the market, exchange and code must form a valid
    // symbol.
    i.id = *kx_model::SymbolId::make(market, exchange, code);
    i.display_name = code;
    i.base_asset = std::move(base);
    i.quote_asset = std::move(quote);
    i.meta.market = market;
    i.meta.timezone = "UTC";
    return i;
}

// Expects valid text such as "US:NASDAQ:AAPL", since a failed parse is not checked for.
inline kx_model::SymbolId sym(const std::string& text) {
    return *kx_model::SymbolId::from_str(text);
}

// A database file in a temporary folder, a runtime, and a way to break a table behind the
// store's back.
struct Env {
    // Members are built in this order and destroyed in reverse: the folder exists before the store
    // opens its file there, and the runtime goes before the store pointer and the folder.
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};

    // Works through a second connection to the same file, so the store is not told of the change.
    // A failed ASSERT leaves only this function, and the calling test carries on.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "nuvor.sqlite").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    template <class T>
    T run(kx_datahub::rt::Task<T> task) {
        // Blocks the calling thread until the task ends, so call it from the test's thread and not
        // from inside a task of this runtime.
        return kx_datahub::rt::spawn(runtime, std::move(task)).wait();
    }
};

// How many tasks of the runtime wait parked on one of its primitives (a cell, a semaphore, a
// channel), the tasks waiting for a timer or a socket aside.
inline std::size_t parked_tasks(const kx_datahub::rt::Runtime& runtime) {
    // The count is kept by a service of the executor's context, and use_service creates that
    // service if the context has none yet.
    auto& ctx = boost::asio::query(runtime.executor().inner(), boost::asio::execution::context);
    return boost::asio::use_service<kx_datahub::rt::detail::ParkedWaits>(ctx).size();
}

// Calls f about once a millisecond until it holds or the limit passes, so f must bear being
// repeated. The last call after the loop catches a condition that came true during the final
// sleep, and gives f one try even with a limit of zero.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = testkit::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// True once `n` tasks more than `before` (an earlier parked_tasks) wait parked on the runtime's
// primitives. A caller that joins another's work checks its input first and joins after that:
// waiting for it to park is what shows it has joined.
inline bool eventually_parked(const kx_datahub::rt::Runtime& runtime, std::size_t before, std::size_t n) {
    // The match is exact: with before = 1 and n = 2 it waits for 3 parked tasks, and a fourth
    // would make it false. Take before ahead of starting the tasks.
    return eventually([&] { return parked_tasks(runtime) == before + n; });
}

} // namespace hubtest
