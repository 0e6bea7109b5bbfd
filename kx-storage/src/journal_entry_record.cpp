// The JSON form of the trade journal's entries and fills, and the texts of the journal table's
// list columns.

#include "kx_model/json_define.hpp"
#include "kx_storage/journal_store.hpp"

namespace kx_model::json {
namespace {

using kx_storage::JournalEntryRecord;
using kx_storage::JournalExecutionLeg;

// Ties each field of a fill to its JSON name. The same names are used in the journal table's
// executions column, so renaming one changes how rows already written are read. An absent note is
// left out of the text.
constexpr Member<JournalExecutionLeg> journal_leg_members[] = {
    field<&JournalExecutionLeg::id>("id"),
    field<&JournalExecutionLeg::leg_id>("legId"),
    field<&JournalExecutionLeg::role>("role"),
    field<&JournalExecutionLeg::status>("status"),
    field<&JournalExecutionLeg::planned_price>("plannedPrice"),
    field<&JournalExecutionLeg::planned_qty>("plannedQty"),
    field<&JournalExecutionLeg::actual_price>("actualPrice"),
    field<&JournalExecutionLeg::actual_qty>("actualQty"),
    field<&JournalExecutionLeg::at_ms>("atMs"),
    field<&JournalExecutionLeg::note>("note").omit_if_absent(),
};
constexpr RecordDesc<JournalExecutionLeg> journal_leg_desc{"JournalExecutionLeg", journal_leg_members, false};

// These names are the JSON form of a whole entry and are separate from the table's column names,
// for example "planSnapshot" here and plan_snapshot_json there. A field added to the record needs
// a line here and, to be stored, a place in the journal table's column list as well.
constexpr Member<JournalEntryRecord> journal_entry_members[] = {
    field<&JournalEntryRecord::id>("id"),
    field<&JournalEntryRecord::plan_id>("planId"),
    field<&JournalEntryRecord::symbol>("symbol"),
    field<&JournalEntryRecord::timeframe>("timeframe"),
    field<&JournalEntryRecord::side>("side"),
    field<&JournalEntryRecord::plan_name>("planName"),
    field<&JournalEntryRecord::account_size>("accountSize"),
    field<&JournalEntryRecord::currency>("currency").optional(),
    field<&JournalEntryRecord::thesis>("thesis").optional(),
    field<&JournalEntryRecord::plan_snapshot>("planSnapshot"),
    field<&JournalEntryRecord::executions>("executions").optional(),
    field<&JournalEntryRecord::entry_price>("entryPrice"),
    field<&JournalEntryRecord::exit_price>("exitPrice"),
    field<&JournalEntryRecord::planned_sl>("plannedSl"),
    field<&JournalEntryRecord::planned_tp>("plannedTp"),
    field<&JournalEntryRecord::realized_pnl>("realizedPnl"),
    field<&JournalEntryRecord::account_return_pct>("accountReturnPct"),
    field<&JournalEntryRecord::outcome>("outcome"),
    field<&JournalEntryRecord::r_multiple>("rMultiple"),
    field<&JournalEntryRecord::holding_high>("holdingHigh"),
    field<&JournalEntryRecord::holding_low>("holdingLow"),
    field<&JournalEntryRecord::deviations>("deviations").optional(),
    field<&JournalEntryRecord::tags>("tags"),
    field<&JournalEntryRecord::notes>("notes"),
    field<&JournalEntryRecord::snapshot_data_url>("snapshotDataUrl"),
    field<&JournalEntryRecord::opened_at_ms>("openedAtMs"),
    field<&JournalEntryRecord::closed_at_ms>("closedAtMs"),
    field<&JournalEntryRecord::updated_at_ms>("updatedAtMs"),
};
constexpr RecordDesc<JournalEntryRecord> journal_entry_desc{"JournalEntryRecord", journal_entry_members,
                                                            false};

} // namespace

// The specialisations bind each record type to its description. They must stand before the
// explicit instantiations below, which make use of them.
template <>
struct Definition<JournalExecutionLeg> : RecordCodec<JournalExecutionLeg, journal_leg_desc> {};
template <>
struct Definition<JournalEntryRecord> : RecordCodec<JournalEntryRecord, journal_entry_desc> {};
// Explicit instantiation places the codec's code in this translation unit, where the member tables
// are visible.
template struct DeclaredCodec<JournalExecutionLeg>;
template struct DeclaredCodec<JournalEntryRecord>;

} // namespace kx_model::json

namespace kx_storage {

// Used by prepare_entry when an entry's currency is blank.
std::string default_currency() {
    return "USD";
}

// A text that does not read comes back as an error, and the caller decides what it means:
// read_journal_row then leaves the list of fills empty.
kx_model::json::Result<std::vector<JournalExecutionLeg>> journal_legs_from_text(std::string_view text) {
    return kx_model::json::from_text<std::vector<JournalExecutionLeg>>(text);
}

// The counterpart of journal_legs_from_text. A failure reaches prepare_entry, which refuses the
// entry before anything is written.
kx_model::json::Result<std::string> journal_legs_text(const std::vector<JournalExecutionLeg>& legs) {
    return kx_model::json::try_to_text(legs);
}

// Serves both the deviations and the tags column; they are read back directly as a list of
// strings.
kx_model::json::Result<std::string> journal_texts_text(const std::vector<std::string>& texts) {
    return kx_model::json::try_to_text(texts);
}

} // namespace kx_storage
