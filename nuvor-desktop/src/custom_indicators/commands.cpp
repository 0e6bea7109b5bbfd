// The formula editor's commands: validate a source, save, list and delete saved indicators.
// Saves and deletes are announced to every window once they are stored, never after a failure.

#include <memory>
#include <string>
#include <utility>

#include "../commands/store_call.hpp"
#include "entry.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/custom_indicators.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::CustomIndicatorRecord;
using kx_storage::SqliteStore;

struct ValidateArgs {
    std::string source;
};

struct CustomIndicatorSaveArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    CustomIndicatorRecord record;
};

struct CustomIndicatorListArgs {
    std::shared_ptr<SqliteStore> store;
};

struct CustomIndicatorDeleteArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    std::string id;
};

} // namespace

template <>
inline constexpr auto args_table<ValidateArgs> = std::tuple{arg("source", &ValidateArgs::source)};

template <>
inline constexpr auto args_table<CustomIndicatorSaveArgs> =
    std::tuple{needs("app", &CustomIndicatorSaveArgs::app), needs("store", &CustomIndicatorSaveArgs::store),
               arg("record", &CustomIndicatorSaveArgs::record)};

template <>
inline constexpr auto args_table<CustomIndicatorListArgs> =
    std::tuple{needs("store", &CustomIndicatorListArgs::store)};

template <>
inline constexpr auto args_table<CustomIndicatorDeleteArgs> =
    std::tuple{needs("app", &CustomIndicatorDeleteArgs::app),
               needs("store", &CustomIndicatorDeleteArgs::store), arg("id", &CustomIndicatorDeleteArgs::id)};

namespace {

constexpr std::string_view kStoreName = "custom indicator store";

// {"record": the stored record, "metadata": its catalog entry}.
std::string saved_reply(const CustomIndicatorRecord& record, const kx_math::IndicatorMetadata& metadata) {
    // The Wide form applies to the metadata written through this writer; the record is put in as
    // text already serialised.
    kx_model::json::Writer w(kx_model::json::FloatForm::Wide);
    w.begin_object();
    w.key("record");
    w.raw(kx_model::json::to_text(record));
    w.key("metadata");
    kx_math::write_json(w, metadata);
    w.end_object();
    return w.take();
}

// Compiles, stores, announces and then replies, in that order, so a formula that does not compile
// does not reach the store. The compiled formula is kept across the wait and serves again for the
// metadata in the reply.
rt::Task<Outcome<IpcReply>> save_custom_indicator(std::shared_ptr<const kx_datahub::Clock> clock,
                                                  CustomIndicatorSaveArgs a) {
    auto compiled = kx_math::formula::compile_formula(a.record.source);
    if (!compiled)
        co_return rejection(compiled.error().to_string());
    // Whatever time was sent, the store stamps the save.
    a.record.updated_at_ms = 0;
    // An id of blanks only counts as none. This is worked out here because the record is moved
    // into the closure below.
    const bool new_id = kx_model::trim_unicode_space(a.record.id).empty();
    // A new indicator takes the id of the clock's millisecond, or of the next free one: an id
    // repeated by a quick second save, or by the 32-bit time coming round, is never replaced.
    const std::int64_t now = clock->now_utc_ms();
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), record = std::move(a.record), new_id, now] {
            // A record that came with an id keeps it and may replace the stored one; only new
            // records go through id generation.
            if (!new_id)
                return store->upsert_custom_indicator(record);
            // Clamped because the conversion to unsigned would turn a negative time into a huge
            // one.
            const auto first = static_cast<std::uint64_t>(now > 0 ? now : 0);
            // The store calls back with an attempt number, which is added to the time. For the
            // name RSI and a first value of 5000, attempt 0 gives cf_rsi_1388 and attempt 1 gives
            // cf_rsi_1389.
            return store->insert_custom_indicator(record, [&](std::uint64_t attempt) {
                return custom_indicators::generate_formula_id(record.name, first + attempt);
            });
        },
        kStoreName);
    KX_CO_TRY_ASSIGN(stored, co_await std::move(task));
    // Built from the stored record, since a new one gets its id during the store call.
    const auto metadata = custom_indicators::metadata_of(stored, *compiled);
    a.app->emit(custom_indicators::kChangedEvent, "null");
    co_return IpcReply::json(saved_reply(stored, metadata));
}

// Returns the records as the store lists them. No formula is compiled here, so this command does
// not drop the ones that load_custom_indicator_catalog leaves out.
rt::Task<Outcome<IpcReply>> list_custom_indicators(std::shared_ptr<Invocation>, CustomIndicatorListArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store)] { return store->list_custom_indicators(); }, kStoreName);
    KX_CO_TRY_ASSIGN(records, co_await std::move(task));
    co_return json_reply(records);
}

rt::Task<Outcome<IpcReply>> delete_custom_indicator(std::shared_ptr<Invocation>,
                                                    CustomIndicatorDeleteArgs a) {
    // The job takes ownership of the store pointer and the id, so it does not refer to this
    // coroutine's frame while it runs on the pool.
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), id = std::move(a.id)] { return store->delete_custom_indicator(id); },
        kStoreName);
    KX_CO_TRY(co_await std::move(task));
    // Announced even when no record had the id.
    a.app->emit(custom_indicators::kChangedEvent, "null");
    co_return IpcReply::json("null");
}

} // namespace

void register_custom_indicator_commands(Dispatcher& dispatcher,
                                        std::shared_ptr<const kx_datahub::Clock> clock) {
    // Synchronous because it needs no store. A formula with errors still gets a normal reply: the
    // findings are in the JSON, and the command has no rejection of its own.
    dispatcher.add_sync<ValidateArgs>(
        "validate_custom_indicator", [](Invocation&, ValidateArgs a) -> Outcome<IpcReply> {
            return IpcReply::json(
                kx_math::formula::validation_json(kx_math::formula::validate_formula(a.source)));
        });
    // The closure fits save_custom_indicator to the handler signature, supplying the clock in
    // place of the Invocation. It passes a copy of the pointer each time, so the handler stays
    // usable for later saves.
    dispatcher.add_async<CustomIndicatorSaveArgs>(
        "save_custom_indicator",
        [clock = std::move(clock)](std::shared_ptr<Invocation>, CustomIndicatorSaveArgs a) {
            return save_custom_indicator(clock, std::move(a));
        });
    dispatcher.add_async<CustomIndicatorListArgs>("list_custom_indicators", list_custom_indicators);
    dispatcher.add_async<CustomIndicatorDeleteArgs>("delete_custom_indicator", delete_custom_indicator);
}

} // namespace nuvor_desktop
