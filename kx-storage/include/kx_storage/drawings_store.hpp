#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/drawing_object.hpp"
#include "kx_model/symbol.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// Expected revisions by drawing id, for clearing a symbol.
using ExpectedRevisions = std::map<std::string, std::uint64_t>;

// The user's chart drawings, filed by symbol, with revisions that settle edits from several
// windows: a write states the revision it replaces, a stale one fails with RevisionConflict, and a
// deleted drawing comes back only through a restore. Every operation is synchronous and may block
// on the database.
class DrawingsStore {
public:
    virtual ~DrawingsStore() = default;

    // The symbol's drawings, lowest z-order first. Stored rows that no longer read are skipped with
    // a warning line.
    virtual StorageResult<std::vector<kx_model::DrawingObject>>
    load_drawings(const kx_model::SymbolId& symbol) = 0;
    // The same drawings as one JSON array of their JSON form, each written as it is read: byte for
    // byte the text of load_drawings's list, without building the list first.
    virtual StorageResult<std::string> load_drawings_json(const kx_model::SymbolId& symbol) = 0;
    // save_drawing without an expected revision and without restoring.
    virtual StorageResult<void> upsert_drawing(const kx_model::DrawingObject& drawing) {
        return save_drawing(drawing, std::nullopt, false);
    }
    // Creates, updates or (with `restore`) brings back a deleted drawing. `expected_revision` is
    // the stored revision the write replaces (0 or none for a new id). Repeating the stored revision
    // with equal content writes nothing.
    virtual StorageResult<void> save_drawing(const kx_model::DrawingObject& drawing,
                                             std::optional<std::uint64_t> expected_revision,
                                             bool restore) = 0;
    // Restores every drawing in one transaction, each taking its list position as z-order; the
    // first failure rejects the whole list. Gives the list's length.
    virtual StorageResult<std::size_t>
    upsert_drawings_batch(const std::vector<kx_model::DrawingObject>& drawings) = 0;
    // Gives the drawings of `symbol` named in `ids` their position in the list as z-order.
    virtual StorageResult<void> reorder_drawings(const kx_model::SymbolId& symbol,
                                                 const std::vector<std::string>& ids) = 0;
    // Deletes one drawing; with an expected revision only that revision, else RevisionConflict.
    virtual StorageResult<void> delete_drawing(std::string_view id,
                                               std::optional<std::uint64_t> expected_revision) = 0;
    // Deletes every drawing of `symbol`; with `expected` only when the stored ids and revisions are
    // exactly those. Gives the number deleted.
    virtual StorageResult<std::size_t>
    delete_drawings_for_symbol(const kx_model::SymbolId& symbol,
                               const std::optional<ExpectedRevisions>& expected) = 0;
    // The symbol a stored drawing is filed under; none for an unknown id.
    virtual StorageResult<std::optional<kx_model::SymbolId>> find_drawing_symbol(std::string_view id) = 0;
};

} // namespace kx_storage
