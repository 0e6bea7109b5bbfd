/*
 * Lists and changes the drawings of a symbol and tells the windows about each stored change. The
 * handlers that change drawings share a pattern: take the state's write lock, run the store call
 * on the blocking pool, publish an event on the sync bus, release the lock and reply. Because the
 * lock spans both the store call and the publishing, events go out in the order in which the
 * changes were stored. Listing takes no lock. Deleting and clearing also prune images, and so need
 * the asset store as well.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/drawing_assets_store.hpp"
#include "kx_storage/drawings_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/drawing_commands.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_model::DrawingObject;
using kx_model::DrawingSyncAction;
using kx_model::SymbolId;
using kx_model::SyncBusEvent;

struct DrawingListArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
};

struct UpsertArgs {
    std::shared_ptr<AppState> state;
    DrawingObject drawing;
    // Passed to the store as it came, so absence reaches the store as an empty optional and not as
    // revision 0.
    std::optional<std::uint64_t> expected_revision;
    // Absent counts as false.
    std::optional<bool> restore;
    // The window the change came from; it goes into the published event, as an empty string if the
    // caller gave none.
    std::optional<std::string> window;
};

struct BatchArgs {
    std::shared_ptr<AppState> state;
    std::vector<DrawingObject> drawings;
    std::optional<std::string> window;
};

struct DrawingReorderArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    std::vector<std::string> ordered_ids;
    std::optional<std::string> window;
};

struct DrawingDeleteArgs {
    std::shared_ptr<AppState> state;
    std::string drawing_id;
    // A fallback for addressing the event, used when the store knows no symbol for the drawing.
    std::optional<std::string> symbol;
    std::optional<std::uint64_t> expected_revision;
    std::optional<std::string> window;
};

struct ClearArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    std::optional<kx_storage::ExpectedRevisions> expected_revisions;
    std::optional<std::string> window;
};

} // namespace

template <>
inline constexpr auto args_table<DrawingListArgs> =
    std::tuple{needs("state", &DrawingListArgs::state), arg("symbolId", &DrawingListArgs::symbol)};

// The opt entries bind to std::optional fields, so a handler can tell an argument that was left
// out from one with a default-like value such as 0 or false.
template <>
inline constexpr auto args_table<UpsertArgs> =
    std::tuple{needs("state", &UpsertArgs::state), arg("drawing", &UpsertArgs::drawing),
               opt("expectedRevision", &UpsertArgs::expected_revision), opt("restore", &UpsertArgs::restore),
               window_id("sourceWindowId", &UpsertArgs::window)};

template <>
inline constexpr auto args_table<BatchArgs> =
    std::tuple{needs("state", &BatchArgs::state), arg("drawings", &BatchArgs::drawings),
               window_id("sourceWindowId", &BatchArgs::window)};

template <>
inline constexpr auto args_table<DrawingReorderArgs> =
    std::tuple{needs("state", &DrawingReorderArgs::state), arg("symbolId", &DrawingReorderArgs::symbol),
               arg("orderedIds", &DrawingReorderArgs::ordered_ids),
               window_id("sourceWindowId", &DrawingReorderArgs::window)};

template <>
inline constexpr auto args_table<DrawingDeleteArgs> =
    std::tuple{needs("state", &DrawingDeleteArgs::state), arg("drawingId", &DrawingDeleteArgs::drawing_id),
               opt("symbolId", &DrawingDeleteArgs::symbol),
               opt("expectedRevision", &DrawingDeleteArgs::expected_revision),
               window_id("sourceWindowId", &DrawingDeleteArgs::window)};

template <>
inline constexpr auto args_table<ClearArgs> =
    std::tuple{needs("state", &ClearArgs::state), arg("symbolId", &ClearArgs::symbol),
               opt("expectedRevisions", &ClearArgs::expected_revisions),
               window_id("sourceWindowId", &ClearArgs::window)};

namespace {

// The stores of a state built without a database are missing; a call then fails instead of
// reaching a store that is not there.
const char* const kNoDrawingStore = "the drawing store is not available";

// One store call on the blocking pool.
template <class F>
auto on_drawing_pool(F call) {
    return commands::on_blocking_pool(std::move(call), "drawing store");
}

// Announces a stored change of the symbol's drawings.
void announce(AppState& s, const std::string& window, SymbolId symbol, DrawingSyncAction action,
              std::int64_t sent_at_ms) {
    s.sync_bus->publish(
        SyncBusEvent::DrawingCommitted{window, std::move(symbol), std::move(action), sent_at_ms});
}

rt::Task<Outcome<IpcReply>> list_drawings(std::shared_ptr<Invocation>, DrawingListArgs a) {
    // Parsed before the store is looked at, so a malformed symbol is reported even without a
    // store.
    auto symbol = SymbolId::from_str(a.symbol);
    if (!symbol)
        co_return rejection(symbol.error().message());
    std::shared_ptr<kx_storage::DrawingsStore> store = a.state->drawings;
    if (!store)
        co_return rejection(kNoDrawingStore);
    // The store writes the reply's array while it reads the rows, on the pool: no list of
    // drawings is built only to be encoded afterwards.
    auto task =
        on_drawing_pool([store, symbol = std::move(*symbol)] { return store->load_drawings_json(symbol); });
    KX_CO_TRY_ASSIGN(listed, co_await std::move(task));
    // The store's text becomes the reply as it is, without another round of encoding.
    co_return IpcReply::json(std::move(listed));
}

rt::Task<Outcome<IpcReply>> upsert_drawing(std::shared_ptr<Invocation>, UpsertArgs a) {
    AppState& s = *a.state;
    std::shared_ptr<kx_storage::DrawingsStore> store = s.drawings;
    if (!store)
        co_return rejection(kNoDrawingStore);
    const std::string window = a.window.value_or(std::string());
    const bool restore = a.restore.value_or(false);
    {
        // Waiting for the lock suspends the coroutine and does not block its thread. The guard
        // lives to the end of this block, so an early exit on a store error releases the lock too,
        // and the reply is encoded after the release.
        auto guard = co_await s.drawing_write_lock.lock();
        // The drawing is copied, not moved, because the preview cleanup, the event and the reply
        // below still read it.
        auto task = on_drawing_pool([store, drawing = a.drawing, expected = a.expected_revision, restore] {
            return store->save_drawing(drawing, expected, restore);
        });
        KX_CO_TRY(co_await std::move(task));
        // The stored drawing supersedes this window's previews of it; the other windows get the
        // commit instead of a withdrawal.
        s.drawing_previews.forget_drawing(window, a.drawing.id);
        announce(s, window, a.drawing.symbol_id, DrawingSyncAction::Upsert{a.drawing}, s.sync_sent_at_ms());
    }
    // Echoes the drawing as it was received; it is not read back from the store.
    co_return json_reply(a.drawing);
}

rt::Task<Outcome<IpcReply>> upsert_drawings_batch(std::shared_ptr<Invocation>, BatchArgs a) {
    AppState& s = *a.state;
    std::shared_ptr<kx_storage::DrawingsStore> store = s.drawings;
    if (!store)
        co_return rejection(kNoDrawingStore);
    const std::string window = a.window.value_or(std::string());
    // Declared outside the locked block so that the reply can be built after the lock is released.
    std::size_t count = 0;
    {
        auto guard = co_await s.drawing_write_lock.lock();
        // The task gets a copy because the grouping below moves the drawings out of the original
        // list.
        auto task = on_drawing_pool(
            [store, drawings = a.drawings] { return store->upsert_drawings_batch(drawings); });
        KX_CO_TRY_ASSIGN(saved, co_await std::move(task));
        count = saved;
        // One event per symbol, its drawings in list order; the symbols in order of first
        // appearance.
        std::vector<std::pair<SymbolId, std::vector<DrawingObject>>> groups;
        // Drawings with the symbols A, B, A give two groups: A with the first and third drawing,
        // then B with the second. A search through a vector keeps this order, which a sorted or
        // hashed map would lose.
        for (DrawingObject& d : a.drawings) {
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == d.symbol_id; });
            // The insertion may reallocate the vector, so its returned iterator replaces the old
            // one; the line after it then works for new and existing groups alike.
            if (it == groups.end())
                it = groups.insert(groups.end(), {d.symbol_id, {}});
            // The move comes last because the lookup and the insertion above read d.symbol_id.
            it->second.push_back(std::move(d));
        }
        // An empty batch still goes through the store call and replies with its count, but
        // publishes nothing.
        if (!groups.empty()) {
            // Read once, so the events of one batch carry the same time.
            const std::int64_t sent_at_ms = s.sync_sent_at_ms();
            for (auto& [symbol, drawings] : groups)
                announce(s, window, std::move(symbol), DrawingSyncAction::BatchUpsert{std::move(drawings)},
                         sent_at_ms);
        }
    }
    // The number the store reported, not the length of the list that was sent.
    co_return json_reply(static_cast<std::uint64_t>(count));
}

rt::Task<Outcome<IpcReply>> reorder_drawings(std::shared_ptr<Invocation>, DrawingReorderArgs a) {
    AppState& s = *a.state;
    std::shared_ptr<kx_storage::DrawingsStore> store = s.drawings;
    if (!store)
        co_return rejection(kNoDrawingStore);
    const std::string window = a.window.value_or(std::string());
    {
        auto guard = co_await s.drawing_write_lock.lock();
        // Here the symbol is parsed after the lock is taken; a malformed one returns before the
        // store is called, and the guard releases the lock.
        auto symbol = SymbolId::from_str(a.symbol);
        if (!symbol)
            co_return rejection(symbol.error().message());
        // Symbol and ids are copied into the task because the event afterwards takes the
        // originals.
        auto task = on_drawing_pool(
            [store, symbol = *symbol, ids = a.ordered_ids] { return store->reorder_drawings(symbol, ids); });
        KX_CO_TRY(co_await std::move(task));
        // An empty list changes nothing in the store and is announced all the same.
        announce(s, window, std::move(*symbol), DrawingSyncAction::Reorder{std::move(a.ordered_ids)},
                 s.sync_sent_at_ms());
    }
    co_return null_reply();
}

rt::Task<Outcome<IpcReply>> delete_drawing(std::shared_ptr<Invocation>, DrawingDeleteArgs a) {
    AppState& s = *a.state;
    std::shared_ptr<kx_storage::DrawingsStore> store = s.drawings;
    std::shared_ptr<kx_storage::DrawingAssetsStore> assets = s.drawing_assets;
    // Both stores are required up front, so the deletion is not started when the prune that
    // follows it could not run.
    if (!store || !assets)
        co_return rejection(kNoDrawingStore);
    const std::string window = a.window.value_or(std::string());
    {
        auto guard = co_await s.drawing_write_lock.lock();
        // One blocking task: the stored symbol, the deletion, then the prune of images no drawing
        // names any more (its outcome is of no concern to the deletion).
        auto task = on_drawing_pool(
            [store, assets, id = a.drawing_id,
             expected = a.expected_revision]() -> kx_storage::StorageResult<std::optional<SymbolId>> {
                // Looked up before the deletion, so the event is addressed by the symbol the
                // drawing had when it was still stored. An error here ends the task with nothing
                // deleted.
                auto stored = store->find_drawing_symbol(id);
                if (!stored)
                    return tl::unexpected(std::move(stored.error()));
                // A deletion that fails, for instance over the expected revision, returns before
                // the prune.
                if (auto deleted = store->delete_drawing(id, expected); !deleted)
                    return tl::unexpected(std::move(deleted.error()));
                (void)assets->prune_unreferenced_drawing_images(kDrawingImagePruneAgeMs);
                // An empty optional is a success: the store call went through, but no symbol was
                // found for the id.
                return std::move(*stored);
            });
        KX_CO_TRY_ASSIGN(stored, co_await std::move(task));
        // The stored symbol wins over the caller's; without either there is nobody to tell.
        std::optional<SymbolId> symbol = std::move(stored);
        // A caller's symbol that does not parse is ignored and not rejected, because the deletion
        // has already been carried out. The command then replies null without an event.
        if (!symbol && a.symbol) {
            if (auto parsed = SymbolId::from_str(*a.symbol))
                symbol = std::move(*parsed);
        }
        if (symbol)
            announce(s, window, std::move(*symbol),
                     DrawingSyncAction::Delete{std::move(a.drawing_id), a.expected_revision},
                     s.sync_sent_at_ms());
    }
    co_return null_reply();
}

rt::Task<Outcome<IpcReply>> clear_symbol_drawings(std::shared_ptr<Invocation>, ClearArgs a) {
    AppState& s = *a.state;
    std::shared_ptr<kx_storage::DrawingsStore> store = s.drawings;
    std::shared_ptr<kx_storage::DrawingAssetsStore> assets = s.drawing_assets;
    if (!store || !assets)
        co_return rejection(kNoDrawingStore);
    const std::string window = a.window.value_or(std::string());
    std::size_t count = 0;
    {
        auto guard = co_await s.drawing_write_lock.lock();
        auto symbol = SymbolId::from_str(a.symbol);
        if (!symbol)
            co_return rejection(symbol.error().message());
        // The revisions are copied because the event below passes on the caller's originals, so
        // that other windows can see which revisions the clearing was based on.
        auto task = on_drawing_pool([store, assets, symbol = *symbol, expected = a.expected_revisions] {
            auto deleted = store->delete_drawings_for_symbol(symbol, expected);
            // The images are pruned only after a successful deletion, and the prune's own result
            // is dropped, so the task returns the deletion's count or error unchanged.
            if (deleted)
                (void)assets->prune_unreferenced_drawing_images(kDrawingImagePruneAgeMs);
            return deleted;
        });
        KX_CO_TRY_ASSIGN(deleted, co_await std::move(task));
        // Kept for the reply, which is built once the lock is released.
        count = deleted;
        // A symbol without drawings is announced too.
        announce(s, window, std::move(*symbol),
                 DrawingSyncAction::ClearSymbol{std::move(a.expected_revisions)}, s.sync_sent_at_ms());
    }
    co_return json_reply(static_cast<std::uint64_t>(count));
}

} // namespace

// Each registration names the argument struct whose args_table fills the handler's second
// parameter, so the struct and the handler must change together.
void register_drawing_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<DrawingListArgs>("list_drawings", list_drawings);
    dispatcher.add_async<UpsertArgs>("upsert_drawing", upsert_drawing);
    dispatcher.add_async<BatchArgs>("upsert_drawings_batch", upsert_drawings_batch);
    dispatcher.add_async<DrawingReorderArgs>("reorder_drawings", reorder_drawings);
    dispatcher.add_async<DrawingDeleteArgs>("delete_drawing", delete_drawing);
    dispatcher.add_async<ClearArgs>("clear_symbol_drawings", clear_symbol_drawings);
}

} // namespace nuvor_desktop
