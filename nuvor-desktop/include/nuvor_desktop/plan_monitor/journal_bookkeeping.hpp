#pragma once

// The trade journal kept from the plans' stored signals: an entry signal opens an entry, a
// scale-in adds a fill to the plan's open entry, an exit adds a fill and closes the entry once the
// position is gone; after each fill the entry's totals are worked out again from all its fills.

#include <optional>

#include "kx_rules/trade_plan.hpp"
#include "kx_storage/journal_store.hpp"
#include "kx_storage/plan_store.hpp"

namespace kx_storage {
class SqliteStore;
}

namespace nuvor_desktop::plan_commands {

// Works out the entry's average entry and exit prices, realized profit, return on the account
// and R multiple from its own fields and fills. A fill whose status is "SKIPPED" counts for
// nothing; "ENTRY", "SCALE_IN" and "MANUAL_ADD" fills add to the position, any other takes from
// it. Without an exit the exit figures keep their values.
void recompute_journal_totals(kx_storage::JournalEntryRecord& entry);

// What one stored signal does to its plan's journal. `plan` is the signal's stored plan (null
// when it is gone or the plans could not be read); `open` the plan's open entry (none when it has
// none or the look-up failed). Gives the entry to write, or none when the signal writes nothing
// (a scale-in without an open entry).
std::optional<kx_storage::JournalEntryRecord>
journal_entry_for_signal(const kx_storage::HistoryItem& item, const kx_rules::TradePlan* plan,
                         std::optional<kx_storage::JournalEntryRecord> open);

// Records one stored signal in the journal: reads the plans, then looks up, changes and writes
// the plan's open entry in one store operation. Runs on the blocking pool and never fails towards
// its caller: plans that cannot be read count as no plan, and a failed write is dropped. The
// signals of one plan must come one after another in history order.
void record_journal_from_signal(kx_storage::SqliteStore& store, const kx_storage::HistoryItem& item);

} // namespace nuvor_desktop::plan_commands
