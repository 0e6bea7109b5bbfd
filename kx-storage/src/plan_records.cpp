// The JSON forms of the signal history's items and of the coverage log's events.

#include "kx_model/json_define.hpp"
#include "kx_storage/plan_store.hpp"

namespace kx_model::json {
namespace {

using kx_storage::CoverageEvent;
using kx_storage::HistoryItem;

// Gives the items of plan_history and coverage their JSON codecs, each built from a table of
// members and keys that its Definition hands to RecordCodec. The notification key is left out
// while a signal has no outcome.
constexpr Member<HistoryItem> history_item_members[] = {
    field<&HistoryItem::id>("id"),
    field<&HistoryItem::signal>("signal"),
    field<&HistoryItem::notification>("notification").omit_if_absent().positional_default_ok(),
};
constexpr RecordDesc<HistoryItem> history_item_desc{"HistoryItem", history_item_members};

// Unlike notification above, since has no omit_if_absent, although events that mark a moment, such
// as START, carry no since.
constexpr Member<CoverageEvent> coverage_event_members[] = {
    field<&CoverageEvent::at>("at"),
    field<&CoverageEvent::since>("since"),
    field<&CoverageEvent::phase>("phase"),
};
constexpr RecordDesc<CoverageEvent> coverage_event_desc{"CoverageEvent", coverage_event_members};

} // namespace

template <>
struct Definition<HistoryItem> : RecordCodec<HistoryItem, history_item_desc> {};
template <>
struct Definition<CoverageEvent> : RecordCodec<CoverageEvent, coverage_event_desc> {};
template struct DeclaredCodec<HistoryItem>;
template struct DeclaredCodec<CoverageEvent>;

} // namespace kx_model::json
