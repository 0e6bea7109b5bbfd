// Drawing records and the drawings store, each beside its baseline in the same run.
//
// - Reading the golden value-form texts into drawings (BM_DrawingReadValueForms) against
//   nlohmann's parse alone of the same texts (BM_NlohmannParseValueForms); items are drawings.
// - The value form and its text (BM_DrawingValueFormText) against the canonical writer
//   (BM_DrawingCanonicalText) on the same drawings.
// - load_drawings of 1,000 mixed drawings (BM_LoadDrawings) against a raw sqlite3_step loop over the
//   same rows that only touches each text (BM_RawStepDrawingRows).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include "kx_model/drawing_object.hpp"
#include "kx_model/drawing_value_form.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace {

namespace json = kx_model::json;
using kx_model::DrawingObject;

// These are file name stems in the test data's drawings folder. Their number also sets the cycle
// in which the stored drawings are made.
constexpr const char* kGoldens[] = {"trendline_measurement", "fib_24_levels",   "rect",
                                    "anchored_vwap_bands",   "fixed_range_vp",  "image_annotation",
                                    "long_position",         "regression_study"};

// Binary mode keeps the bytes as they are on disk, so the byte counts match the files. A file that
// can't be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files are read once, on the first call. Each benchmark takes the reference before its loop,
// so disk reads stay out of the measured time.
const std::vector<std::string>& value_form_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const char* name : kGoldens)
            out.push_back(read_file(std::string(NUVOR_TESTDATA_DIR) + "/drawings/" + name + ".value.json"));
        return out;
    }();
    return texts;
}

// Built once from the texts above and in the same order, so drawing i comes from text i.
const std::vector<DrawingObject>& golden_drawings() {
    static const std::vector<DrawingObject> drawings = [] {
        std::vector<DrawingObject> out;
        for (const std::string& text : value_form_texts())
            out.push_back(json::from_text<DrawingObject>(text).value());
        return out;
    }();
    return drawings;
}

// The size of one pass over the texts. Callers multiply it by the iterations, after the loop and
// so untimed.
std::int64_t total_bytes(const std::vector<std::string>& texts) {
    std::int64_t n = 0;
    for (const auto& t : texts)
        n += static_cast<std::int64_t>(t.size());
    return n;
}

// One iteration reads the whole set, so eight texts count as eight items per iteration.
void BM_DrawingReadValueForms(benchmark::State& state) {
    const auto& texts = value_form_texts();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            auto d = json::from_text<DrawingObject>(text);
            if (!d)
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}
BENCHMARK(BM_DrawingReadValueForms);

void BM_NlohmannParseValueForms(benchmark::State& state) {
    const auto& texts = value_form_texts();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            // This builds only the generic document and no drawing, so the gap to the benchmark
            // above is the cost of the typed reading.
            auto doc = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}
BENCHMARK(BM_NlohmannParseValueForms);

void BM_DrawingValueFormText(benchmark::State& state) {
    const auto& drawings = golden_drawings();
    for (auto _ : state) {
        for (const DrawingObject& d : drawings) {
            // Both steps are timed together: building the value form and then writing it as text.
            auto text = kx_model::value_form_text(kx_model::value_form(d));
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(drawings.size()));
}
BENCHMARK(BM_DrawingValueFormText);

void BM_DrawingCanonicalText(benchmark::State& state) {
    const auto& drawings = golden_drawings();
    for (auto _ : state) {
        for (const DrawingObject& d : drawings) {
            // Writes straight from the drawing, with no value form in between, over the same
            // objects as above.
            auto text = json::try_to_text(d);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(drawings.size()));
}
BENCHMARK(BM_DrawingCanonicalText);

// Both load benchmarks also compare their row count with this, so a short result is reported as an
// error instead of a fast time.
constexpr int kStoredDrawings = 1000;

// A store file holding 1,000 drawings of one symbol, the goldens in turn under their own ids.
struct DrawingsFile {
    // The order of these members matters: the file's path is built from the folder, and members
    // are initialized in the order of their declaration.
    std::filesystem::path dir;
    std::filesystem::path file;
    std::shared_ptr<kx_storage::SqliteStore> store;
    kx_model::SymbolId symbol = kx_model::SymbolId::from_str("US:NASDAQ:AAPL").value();

    // The process id in the folder's name keeps runs at the same time apart. A folder left by an
    // earlier process with the same id is removed first, so the store starts empty.
    DrawingsFile()
        : dir(std::filesystem::temp_directory_path() /
              ("nuvor_bench_drawings_" + std::to_string(::getpid()))),
          file(dir / "nuvor.sqlite") {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        store = kx_storage::SqliteStore::open_file(file).value();
        std::vector<DrawingObject> batch;
        for (int i = 0; i < kStoredDrawings; ++i) {
            // Copies the goldens in turn: with eight of them, drawing 9 is 9 % 8 = 1, the
            // Fibonacci one, and each golden appears 125 times.
            DrawingObject d = golden_drawings()[static_cast<std::size_t>(i) % std::size(kGoldens)];
            // Without an id of its own, each copy would share its golden's id with 124 others. The
            // common symbol lets one query find all 1,000.
            d.id = "d-" + std::to_string(i);
            d.symbol_id = symbol;
            batch.push_back(std::move(d));
        }
        (void)store->upsert_drawings_batch(batch).value();
    }
    ~DrawingsFile() {
        // The store is released before its folder is deleted. The error_code overload reports a
        // failed removal without throwing, which a destructor must not do.
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Whichever benchmark runs first creates the file, before its timed loop; later calls reuse it.
// The folder is removed when the program exits normally.
DrawingsFile& drawings_file() {
    static DrawingsFile f;
    return f;
}

void BM_LoadDrawings(benchmark::State& state) {
    auto& f = drawings_file();
    for (auto _ : state) {
        auto loaded = f.store->load_drawings(f.symbol);
        if (!loaded || loaded->size() != static_cast<std::size_t>(kStoredDrawings))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * kStoredDrawings);
}
BENCHMARK(BM_LoadDrawings)->Unit(benchmark::kMillisecond);

void BM_RawStepDrawingRows(benchmark::State& state) {
    auto& f = drawings_file();
    sqlite3* db = nullptr;
    // The call above has already created the file, which a read-only open would not do. This is a
    // second connection beside the store's own; NOMUTEX drops its locking, so it must stay on one
    // thread at a time.
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // The rowid settles ties in z_order, so the rows come in a fixed order.
    sqlite3_prepare_v2(
        db, "SELECT id, payload_json FROM drawings WHERE symbol_id = ?1 ORDER BY z_order ASC, rowid ASC", -1,
        &stmt, nullptr);
    // The text is bound with SQLITE_STATIC, so SQLite reads this very buffer and the string must
    // live as long as the loop.
    const std::string symbol = f.symbol.canonical();
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, symbol.c_str(), -1, SQLITE_STATIC);
        std::size_t bytes = 0;
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Adds up the payload column alone; the id is fetched below but not counted.
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
            ++rows;
        }
        // Makes the statement ready to be bound and run again; binding it without a reset would
        // fail on the next pass.
        sqlite3_reset(stmt);
        if (rows != kStoredDrawings)
            state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(bytes);
    }
    // The statement goes before its connection, so that the close takes effect at once.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    state.SetItemsProcessed(state.iterations() * kStoredDrawings);
}
BENCHMARK(BM_RawStepDrawingRows)->Unit(benchmark::kMillisecond);

} // namespace
