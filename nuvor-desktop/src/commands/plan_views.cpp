// The rows of list_trade_plans and their JSON form.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kx_model/json_define.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"

namespace nuvor_desktop {

namespace {

using kx_storage::PlanRecord;

// The ids of the drawings stored under each symbol read so far, by canonical symbol text.
using DrawingIds = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Gives the first reason that applies, so the order of the tests is a ranking. A plan flagged for
// a price basis review shows that even when it is disabled or also has unsupported references.
std::optional<std::string> feed_status(const PlanRecord& record, const PlanMonitor& monitor) {
    if (record.review_price_basis)
        return "REVIEW_PRICE_BASIS";
    if (!record.plan.has_supported_references())
        return "UNSUPPORTED_REFERENCE";
    // The monitor is asked only about enabled plans that are not completed; for the others the
    // status stays empty.
    if (record.plan.enabled && record.state.stage != kx_rules::Stage::Completed)
        return monitor.status(record.plan.scope);
    return std::nullopt;
}

// The drawing ids the plan reads that its symbol's stored drawings lack. The symbol's drawings
// are read on its first drawing reference only.
kx_storage::StorageResult<std::vector<std::string>>
missing_drawings(kx_storage::SqliteStore& store, const kx_rules::TradePlan& plan, DrawingIds& stored) {
    std::vector<std::string> missing;
    // Null until the first drawing reference, which also marks that the symbol has not been looked
    // up for this plan yet.
    const std::unordered_set<std::string>* present = nullptr;
    for (const kx_model::ValueRef& ref : plan.references()) {
        if (ref.kind() != kx_model::ValueRef::Kind::Drawing)
            continue;
        if (!present) {
            std::string symbol = plan.scope.symbol.canonical();
            auto known = stored.find(symbol);
            // `stored` is shared by the plans of one listing, so three plans on one symbol that
            // all refer to drawings cost a single read. A symbol without drawings is kept too, as
            // an empty set, and is not read again.
            if (known == stored.end()) {
                auto drawings = store.load_drawings(plan.scope.symbol);
                if (!drawings)
                    return tl::unexpected(std::move(drawings.error()));
                std::unordered_set<std::string> ids;
                for (const auto& drawing : *drawings)
                    ids.insert(drawing.id);
                // The symbol text is moved only now, after the lookup that needed it, and `known`
                // is pointed at the new element.
                known = stored.emplace(std::move(symbol), std::move(ids)).first;
            }
            present = &known->second;
        }
        const std::string& id = ref.drawing_id();
        // Each missing id is listed once, in order of first reference. With references a, b, a and
        // only b stored, the result is just a.
        if (!present->contains(id) && std::find(missing.begin(), missing.end(), id) == missing.end())
            missing.push_back(id);
    }
    return missing;
}

} // namespace

// Builds one row per stored plan, in the order the store returns them. A failed read of the plans
// or of any needed drawings fails the whole listing, so no partial list is returned. It calls the
// store directly and blocks, which is why list_trade_plans runs it on the blocking pool.
kx_storage::StorageResult<std::vector<PlanView>> list_plan_views(kx_storage::SqliteStore& store,
                                                                 const PlanMonitor& monitor) {
    auto records = store.plans();
    if (!records)
        return tl::unexpected(std::move(records.error()));
    // Lives for this one listing, so the next one sees drawings added or deleted in between.
    DrawingIds drawings;
    std::vector<PlanView> rows;
    rows.reserve(records->size());
    for (PlanRecord& record : *records) {
        PlanView row;
        row.feed_status = feed_status(record, monitor);
        auto missing = missing_drawings(store, record.plan, drawings);
        if (!missing)
            return tl::unexpected(std::move(missing.error()));
        row.missing_drawings = std::move(*missing);
        std::tie(row.transport_ms, row.market_ms) = monitor.activity_times(record.plan.scope);
        // The record is moved last because the status, drawing and activity lookups above still
        // read it.
        row.record = std::move(record);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace nuvor_desktop

namespace kx_model::json {
namespace {

using nuvor_desktop::PlanView;

// A member of the view's stored record, under `key` of the view's object.
template <auto Ptr>
constexpr Member<PlanView> record_field(std::string_view key) {
    using M = typename detail::member_traits<decltype(Ptr)>::type;
    // The codec walks a PlanView, but `Ptr` belongs to the record inside it, so each accessor goes
    // through `v.record`. Stored fields thus appear beside the view's own in one flat object.
    Member<PlanView> m;
    m.key = key;
    m.required = !detail::is_optional_v<M>;
    m.read_text = [](TextReader& s, PlanView& v) { Codec<M>::read(s, v.record.*Ptr); };
    m.read_value = [](ValueReader& s, PlanView& v) { Codec<M>::read(s, v.record.*Ptr); };
    m.write = [](Writer& w, const PlanView& v) { Codec<M>::write(w, v.record.*Ptr); };
    m.absent = [](const PlanView& v) {
        // The branch is chosen at compile time, since has_value does not exist on a type that is
        // not optional. Such a member is never absent.
        if constexpr (detail::is_optional_v<M>)
            return !(v.record.*Ptr).has_value();
        else
            return false;
    };
    return m;
}

// Only the record fields named here reach the JSON. The price basis flag, for one, shows up solely
// through feedStatus.
constexpr Member<PlanView> plan_view_members[] = {
    record_field<&kx_storage::PlanRecord::plan>("plan"),
    record_field<&kx_storage::PlanRecord::state>("state"),
    record_field<&kx_storage::PlanRecord::revision>("revision"),
    record_field<&kx_storage::PlanRecord::evaluated_ms>("evaluatedMs"),
    field<&PlanView::feed_status>("feedStatus"),
    field<&PlanView::transport_ms>("transportMs"),
    field<&PlanView::market_ms>("marketMs"),
    field<&PlanView::missing_drawings>("missingDrawings"),
};
constexpr RecordDesc<PlanView> plan_view_desc{"PlanView", plan_view_members};

} // namespace

template <>
struct Definition<PlanView> : RecordCodec<PlanView, plan_view_desc> {};
// Emits the codec's code in this translation unit, so that users who see only its declaration can
// link to it. It follows the Definition specialization, which must be declared before anything
// uses it.
template struct DeclaredCodec<PlanView>;

} // namespace kx_model::json
