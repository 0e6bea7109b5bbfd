// The drawing commands through the dispatcher on a WAL database file, each beside the store call
// it makes alone, in the same run: one upsert_drawing (p95 of the call, the reply awaited) beside
// save_drawing; list_drawings of 1,000 drawings beside load_drawings; and a 16 MiB image saved
// and loaded through the commands beside a raw SQLite blob insert and select of the same bytes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/startup.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace nuvor_desktop;
namespace json = kx_model::json;
using Clock = std::chrono::steady_clock;

// Doubled braces are fmt's escape for a literal brace, so the two single pairs take the id and the
// revision. The id goes in as it stands, without JSON escaping, so callers must pass plain text
// such as "d" or "d17".
std::string drawing_json(const std::string& id, std::uint64_t revision) {
    return fmt::format(
        R"({{"id":"{}","symbolId":"US:NASDAQ:AAPL","kind":"TrendLine","anchors":[{{"utcMs":)"
        R"(1717421400000,"price":187.25}},{{"utcMs":1717680600000,"price":194.5}}],"scaleMode":)"
        R"("LINEAR","visibleTimeframes":[],"style":{{"color":"#38bdf8","lineWidth":1.0}},)"
        R"("locked":false,"hidden":false,"revision":{}}})",
        id, revision);
}

// The program's state over a database in a temporary folder, with the core's commands.
struct Core {
    // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
    // state and the dispatcher.
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{{2, 2}};
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    // The order matters: the state is built over the opened store, the registry manages it, and
    // the dispatcher then takes that registry.
    Core() {
        auto store = open_startup_storage(dir.path());
        state = AppState::with_sqlite(runtime.executor(), std::move(*store));
        states->manage(state);
        dispatcher = std::make_unique<Dispatcher>(states, nullptr, runtime.executor());
        register_core_commands(*dispatcher);
    }
    // The body of a destructor runs before its members are destroyed, so the runtime shuts down
    // while the state and the dispatcher still exist.
    ~Core() { runtime.shutdown(); }

    // Dispatches the call and waits for its reply.
    IpcReply call(std::string command, json::Value args, IpcHeaders headers = {},
                  std::optional<std::string> raw = std::nullopt) {
        // The reply callback captures these three locals by reference. Waiting for the reply below
        // keeps them alive until the callback has written it.
        std::mutex mu;
        std::condition_variable cv;
        std::optional<IpcReply> reply;
        CommandCall c{std::move(command), std::move(args), "main",
                      [&](IpcReply r) {
                          std::lock_guard lock(mu);
                          reply = std::move(r);
                          // Notifying with the mutex still held matters: the waiter can't see the
                          // reply, return and destroy the condition variable before this call is
                          // done.
                          cv.notify_all();
                      },
                      std::move(headers)};
        if (raw)
            c.payload = RawBody{std::move(*raw)};
        dispatcher->dispatch_or_reject(std::move(c));
        // The lock is taken only after dispatching, so a reply given on this same thread would not
        // deadlock. The predicate covers a reply that came before the wait, as well as spurious
        // wakeups.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return reply.has_value(); });
        // This copies the reply, body included, so a 16 MiB image body is copied once more within
        // the measured time.
        return *reply;
    }
};

// Sorts the caller's samples in place and picks by integer index: 2,000 samples give 2000 * 95 /
// 100 = 1900, the 1,901st smallest. No samples give 0.
double p95_ms(std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The same drawing "d" is written again and again. The first call sends revision 1 and expects 0,
// the next sends 2 and expects 1, so each call names the revision sent before it. The count starts
// at 0 because the database is new in each run.
void BM_UpsertDrawingCommand(benchmark::State& state) {
    Core core;
    std::vector<double> ms;
    std::uint64_t revision = 0;
    for (auto _ : state) {
        // Building the JSON arguments stays out of the benchmark's time, and the call's own clock
        // starts only after timing resumes, so neither includes it.
        state.PauseTiming();
        auto args = *json::parse(fmt::format(R"({{"drawing":{},"expectedRevision":{}}})",
                                             drawing_json("d", revision + 1), revision));
        ++revision;
        state.ResumeTiming();
        const auto start = Clock::now();
        IpcReply reply = core.call("upsert_drawing", std::move(args));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!reply.ok)
            state.SkipWithError(reply.body.c_str());
    }
    state.counters["p95_ms"] = p95_ms(ms);
}
// A fixed count gives the percentile the same 2,000 samples here as in the direct benchmark,
// whatever the speed of a call.
BENCHMARK(BM_UpsertDrawingCommand)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_SaveDrawingDirect(benchmark::State& state) {
    Core core;
    std::vector<double> ms;
    std::uint64_t revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The drawing is already a typed object when the clock starts, whereas the command is
        // handed a JSON value.
        auto d = *json::from_text<kx_model::DrawingObject>(drawing_json("d", revision + 1));
        // The post-increment yields the old value: the first drawing carries revision 1 and
        // expects 0, the same pairs as the command sends.
        const std::uint64_t expected = revision++;
        state.ResumeTiming();
        const auto start = Clock::now();
        auto saved = core.state->drawings->save_drawing(d, expected, false);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!saved)
            state.SkipWithError(saved.error().message().c_str());
    }
    state.counters["p95_ms"] = p95_ms(ms);
}
BENCHMARK(BM_SaveDrawingDirect)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A core whose AAPL has 1,000 drawings.
Core& thousand_drawings() {
    // Both listing benchmarks share this core. Function-local statics are set up once, so repeated
    // calls by the benchmark library don't fill it again.
    static Core core;
    // It must come after the core, which its initializer fills. The ids d0 to d999 are distinct
    // and share one symbol, so a query for that symbol covers them all.
    static const bool filled = [] {
        std::vector<kx_model::DrawingObject> all;
        for (int i = 0; i < 1000; ++i)
            all.push_back(*json::from_text<kx_model::DrawingObject>(drawing_json(fmt::format("d{}", i), 1)));
        return core.state->drawings->upsert_drawings_batch(all).has_value();
    }();
    (void)filled;
    return core;
}

void BM_ListDrawingsCommand(benchmark::State& state) {
    Core& core = thousand_drawings();
    for (auto _ : state) {
        // The request text is parsed anew on each pass, inside the measured time.
        IpcReply reply = core.call("list_drawings", *json::parse(R"({"symbolId":"US:NASDAQ:AAPL"})"));
        benchmark::DoNotOptimize(reply.body.data());
    }
}
BENCHMARK(BM_ListDrawingsCommand)->Unit(benchmark::kMillisecond);

void BM_LoadDrawingsDirect(benchmark::State& state) {
    Core& core = thousand_drawings();
    // The symbol is parsed once, outside the loop, so only the store call is timed.
    const auto aapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    for (auto _ : state) {
        auto loaded = core.state->drawings->load_drawings(aapl);
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadDrawingsDirect)->Unit(benchmark::kMillisecond);

constexpr std::size_t kImageBytes = 16 * 1024 * 1024;

void BM_ImageSaveLoadCommands(benchmark::State& state) {
    Core core;
    const std::string bytes(kImageBytes, '\x5a');
    for (auto _ : state) {
        // The image travels as the raw body, with its key and type in the headers and an empty
        // JSON object as arguments. Each pass copies the 16 MiB string into the call and saves
        // under the same key.
        IpcReply saved = core.call("save_drawing_image", json::Value(json::Object{}),
                                   {{"x-asset-key", "big"}, {"x-mime-type", "image/png"}}, bytes);
        IpcReply loaded = core.call("load_drawing_image", *json::parse(R"({"assetKey":"big"})"));
        // The load reply must be one byte longer than the image: 16,777,217 bytes for an image of
        // 16,777,216.
        if (!saved.ok || loaded.body.size() != kImageBytes + 1)
            state.SkipWithError("the image did not round-trip");
    }
    // Twice the size, since each pass sends the image in once and reads it back once.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes) * 2);
}
BENCHMARK(BM_ImageSaveLoadCommands)->Unit(benchmark::kMillisecond);

void BM_RawBlobInsertSelect(benchmark::State& state) {
    testkit::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "raw.sqlite").c_str(), &db);
    // In WAL mode with synchronous=NORMAL, SQLite doesn't sync the log on each commit, so the
    // baseline mostly measures moving the bytes rather than waiting for the disk.
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE images (k TEXT PRIMARY KEY, "
        "m TEXT NOT NULL, data BLOB NOT NULL, t INTEGER NOT NULL) WITHOUT ROWID;",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    // Preparing resolves table names, so the table must exist by now. Only the blob is a
    // parameter; the fixed key makes each later pass replace the same row.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO images VALUES ('big', 'image/png', ?1, 1)", -1, &insert,
                       nullptr);
    sqlite3_prepare_v2(db, "SELECT m, data FROM images WHERE k = 'big'", -1, &select, nullptr);
    const std::string bytes(kImageBytes, '\x5a');
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so the string must outlive
        // the step. Parameters count from 1, while result columns below count from 0.
        sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        // A stepped statement must be reset before it can be bound again on the next pass.
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_step(select);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(select, 1));
        // The column's pointer is valid only until the statement is stepped, reset or finalized,
        // so the copy has to come before the reset.
        std::string copy(data, static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
        benchmark::DoNotOptimize(copy.data());
        // Without the reset, the next step would continue past the single row instead of running
        // the query again.
        sqlite3_reset(select);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes) * 2);
    // Statements are finalized first, because sqlite3_close_v2 keeps a connection alive while any
    // of its statements remain.
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawBlobInsertSelect)->Unit(benchmark::kMillisecond);

} // namespace
