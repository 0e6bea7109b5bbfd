#pragma once

// The trade journal: one entry per trade of a plan (what was planned, what was executed, the
// result and the user's review) and the store that keeps the entries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// One fill of a journal entry. `role` is "ENTRY", "SCALE_IN", "MANUAL_ADD", "TAKE_PROFIT",
// "STOP_LOSS" or "MANUAL_EXIT"; `status` "AUTO_FILLED", "CONFIRMED", "ADJUSTED" or "SKIPPED".
// Neither is checked: any text is kept as it comes.
struct JournalExecutionLeg {
    std::string id;
    std::string leg_id;
    std::string role;
    std::string status;
    std::optional<double> planned_price;
    std::optional<double> planned_qty;
    std::optional<double> actual_price;
    double actual_qty = 0.0;
    std::int64_t at_ms = 0;
    std::optional<std::string> note;

    friend bool operator==(const JournalExecutionLeg&, const JournalExecutionLeg&) = default;
};

// The currency of an entry that names none.
std::string default_currency();

// One trade of the journal. `side` is "LONG" or "SHORT", `outcome` "OPEN", "WIN", "LOSS" or
// "BREAKEVEN"; the entry the signal bookkeeping extends is the plan's newest "OPEN" one.
struct JournalEntryRecord {
    std::string id;
    std::string plan_id; // "manual" for an entry logged by hand
    std::string symbol;  // canonical symbol text
    std::string timeframe;
    std::string side;
    std::string plan_name;
    std::optional<double> account_size;
    std::string currency = default_currency();
    std::string thesis;
    std::optional<kx_rules::TradePlan> plan_snapshot; // the plan when the entry was opened
    std::vector<JournalExecutionLeg> executions;      // in the order they were added
    std::optional<double> entry_price;                // average entry price
    std::optional<double> exit_price;                 // average exit price
    std::optional<double> planned_sl;
    std::optional<double> planned_tp;
    std::optional<double> realized_pnl; // in `currency`
    std::optional<double> account_return_pct;
    std::string outcome;
    std::optional<double> r_multiple; // result in multiples of the planned risk
    std::optional<double> holding_high;
    std::optional<double> holding_low;
    std::vector<std::string> deviations; // "SIZE_MISMATCH", "SKIPPED_SCALE_IN", ...
    std::vector<std::string> tags;
    std::string notes;
    std::optional<std::string> snapshot_data_url; // a chart image as a data URL, unchecked
    std::int64_t opened_at_ms = 0;
    std::optional<std::int64_t> closed_at_ms;
    std::int64_t updated_at_ms = 0; // set by the store on every write

    friend bool operator==(const JournalEntryRecord&, const JournalEntryRecord&) = default;
};

// The JSON texts of the journal table's list columns.
kx_model::json::Result<std::vector<JournalExecutionLeg>> journal_legs_from_text(std::string_view text);
kx_model::json::Result<std::string> journal_legs_text(const std::vector<JournalExecutionLeg>& legs);
kx_model::json::Result<std::string> journal_texts_text(const std::vector<std::string>& texts);

// What a change does to a plan's open journal entry: given that entry (none when the plan has
// none), the entry to write, or none to write nothing. It runs under the store's lock, so it
// computes and never calls the store.
using OpenJournalChange =
    std::function<std::optional<JournalEntryRecord>(std::optional<JournalEntryRecord> open)>;

// The journal store. Every operation is synchronous and may block on the database. Ids and plan
// ids are trimmed of Unicode white space at both ends wherever they are taken.
class JournalStore {
public:
    virtual ~JournalStore() = default;

    // Creates or updates the entry under its trimmed id (blank: "journal entry id required");
    // a blank currency becomes "USD", any other is trimmed; stamped now. An update keeps the plan
    // id, symbol, timeframe, side and opening time of the first write, and the stored plan
    // snapshot and image where the entry has none. Returns the entry as given, with the id and
    // plan id as stored, the currency and the stamp; the row is not read back.
    virtual StorageResult<JournalEntryRecord> upsert_journal_entry(const JournalEntryRecord& entry) = 0;
    // The newest entries (by opening time, then id, both descending), at least 1 and at most 500.
    // A list column that does not read lists as empty, a snapshot that does not read as none.
    virtual StorageResult<std::vector<JournalEntryRecord>> list_journal_entries(std::uint64_t limit) = 0;
    // The most recently opened entry of the plan whose outcome is exactly "OPEN", if any.
    virtual StorageResult<std::optional<JournalEntryRecord>>
    find_open_journal_entry_for_plan(std::string_view plan_id) = 0;
    // Deletes the entry of that id; an id that names none succeeds.
    virtual StorageResult<void> delete_journal_entry(std::string_view id) = 0;
    // Finds the plan's open entry, lets `change` work out the entry to write and writes it as
    // upsert_journal_entry does, in one immediate transaction, so that no other write of the
    // journal comes between the look-up and the write. A look-up that fails counts as no open
    // entry. Returns what was written, or none when `change` wrote nothing.
    virtual StorageResult<std::optional<JournalEntryRecord>>
    change_open_journal_entry(std::string_view plan_id, const OpenJournalChange& change) = 0;
};

} // namespace kx_storage

namespace kx_model::json {
// {"id","legId","role","status","plannedPrice","plannedQty","actualPrice","actualQty","atMs","note"};
// "note" left out when absent.
template <>
struct Codec<kx_storage::JournalExecutionLeg> : DeclaredCodec<kx_storage::JournalExecutionLeg> {};
extern template struct DeclaredCodec<kx_storage::JournalExecutionLeg>;
// All 28 members in field order, absent optional values as null; the object form only.
template <>
struct Codec<kx_storage::JournalEntryRecord> : DeclaredCodec<kx_storage::JournalEntryRecord> {};
extern template struct DeclaredCodec<kx_storage::JournalEntryRecord>;
} // namespace kx_model::json
