/*
 * Commands that list, upsert and delete journal entries, each as one store call on the blocking
 * pool. The two that change the journal emit the change event once the store call has succeeded,
 * and only then reply. Registration also brings in the account profile commands.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/platform.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::JournalEntryRecord;
using kx_storage::SqliteStore;

// Applies only when the caller gives no limit. A given limit, 0 included, goes to the store
// unchanged.
constexpr std::uint64_t kDefaultListed = 200;
constexpr std::string_view kJournalStore = "journal store";

struct ListJournalArgs {
    std::shared_ptr<SqliteStore> store;
    std::optional<std::uint64_t> limit;
};

struct UpsertJournalArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    JournalEntryRecord entry;
};

struct DeleteJournalArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    std::string id;
};

} // namespace

// The store pointer is bound under the name "monitor", so that text and the field name differ on
// purpose of the lookup and must not be aligned by a rename.
template <>
inline constexpr auto args_table<ListJournalArgs> =
    std::tuple{needs("monitor", &ListJournalArgs::store), opt("limit", &ListJournalArgs::limit)};

template <>
inline constexpr auto args_table<UpsertJournalArgs> =
    std::tuple{needs("app", &UpsertJournalArgs::app), needs("monitor", &UpsertJournalArgs::store),
               arg("entry", &UpsertJournalArgs::entry)};

template <>
inline constexpr auto args_table<DeleteJournalArgs> =
    std::tuple{needs("app", &DeleteJournalArgs::app), needs("monitor", &DeleteJournalArgs::store),
               arg("id", &DeleteJournalArgs::id)};

namespace {

rt::Task<Outcome<IpcReply>> list_journal_entries(std::shared_ptr<Invocation>, ListJournalArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), limit = a.limit.value_or(kDefaultListed)] {
            return store->list_journal_entries(limit);
        },
        kJournalStore);
    // A failed store call ends the coroutine here, so `listed` is the plain value from this point
    // on.
    KX_CO_TRY_ASSIGN(listed, co_await std::move(task));
    co_return json_reply(listed);
}

// The entry as the interface sent it: the totals are the interface's, the checks and the stamp
// the store's.
rt::Task<Outcome<IpcReply>> upsert_journal_entry(std::shared_ptr<Invocation>, UpsertJournalArgs a) {
    // Store and entry move into the closure, while `app` stays in `a`: the coroutine frame keeps
    // it across the wait for the event below.
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), entry = std::move(a.entry)] {
            return store->upsert_journal_entry(entry);
        },
        kJournalStore);
    KX_CO_TRY_ASSIGN(stored, co_await std::move(task));
    // Sent only after the store accepted the entry. The payload is null, so a listener that wants
    // the new data has to read the journal again.
    a.app->emit(kJournalChangedEvent, "null");
    // The reply is what the store returned, not the entry as received, so the caller sees the
    // stamp the store set.
    co_return json_reply(stored);
}

rt::Task<Outcome<IpcReply>> delete_journal_entry(std::shared_ptr<Invocation>, DeleteJournalArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), id = std::move(a.id)] { return store->delete_journal_entry(id); },
        kJournalStore);
    // Only failure matters here: any success value of the store is dropped, and the event and the
    // null reply follow.
    KX_CO_TRY(co_await std::move(task));
    a.app->emit(kJournalChangedEvent, "null");
    co_return IpcReply::json("null");
}

} // namespace

void register_plan_journal_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<ListJournalArgs>("list_journal_entries", list_journal_entries);
    dispatcher.add_async<UpsertJournalArgs>("upsert_journal_entry", upsert_journal_entry);
    dispatcher.add_async<DeleteJournalArgs>("delete_journal_entry", delete_journal_entry);
    // Adds the account profile commands as well, so one call of this function registers both
    // groups.
    register_plan_account_commands(dispatcher);
}

} // namespace nuvor_desktop
