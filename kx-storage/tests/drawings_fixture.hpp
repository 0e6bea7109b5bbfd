#pragma once

// A store on a fresh file with helpers for building drawings and reading their rows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kx_model/drawing_object.hpp"
#include "kx_storage/drawings_store.hpp"
#include "store_fixture.hpp"

namespace kx_storage::testing {

class DrawingsStoreTest : public StoreTest {
protected:
    static constexpr const char* kAapl = "US:NASDAQ:AAPL";
    static constexpr const char* kMsft = "US:NASDAQ:MSFT";

    // A drawing of `kind` with as many anchors as `anchors` says.
    static kx_model::DrawingObject drawing(std::string id, std::uint64_t revision = 1,
                                           kx_model::DrawingKind kind = kx_model::DrawingKind::TrendLine,
                                           const char* symbol = kAapl, std::size_t anchors = 2) {
        kx_model::DrawingObject d;
        d.id = std::move(id);
        d.symbol_id = sym(symbol);
        d.kind = kind;
        for (std::size_t i = 0; i < anchors; ++i)
            d.anchors.push_back(
                {static_cast<std::int64_t>(1000 * (i + 1)), 100.0 + static_cast<double>(i), {}});
        d.style.color = "#38bdf8";
        d.style.line_width = 1.5f;
        d.revision = revision;
        return d;
    }

    DrawingsStore& drawings() { return store(); }

    StorageResult<void> save(const kx_model::DrawingObject& d,
                             std::optional<std::uint64_t> expected = std::nullopt, bool restore = false) {
        return drawings().save_drawing(d, expected, restore);
    }

    // The ids of a symbol's drawings as load_drawings gives them.
    std::vector<std::string> loaded_ids(const char* symbol = kAapl) {
        std::vector<std::string> ids;
        auto loaded = drawings().load_drawings(sym(symbol));
        EXPECT_TRUE(loaded) << loaded.error().message();
        if (loaded)
            for (const auto& d : *loaded)
                ids.push_back(d.id);
        return ids;
    }

    std::string payload(const std::string& id) {
        return raw().one("SELECT payload_json FROM drawings WHERE id = '" + id + "'");
    }
    std::string count(const char* table) { return raw().one(std::string("SELECT count(*) FROM ") + table); }
};

// The message of a failed result, "ok" when it succeeded.
template <class R>
std::string message_of(const R& r) {
    return r ? std::string("ok") : r.error().message();
}

} // namespace kx_storage::testing
