// The backup commands. The store does the export and the import; the import command then makes
// the monitor watch what is now stored and tells the windows, whether the import ran to its end
// or failed after writing part of the document: no window and no worker is left with the plans,
// journal or formulas of before.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/custom_indicators.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/platform.hpp"
#include "nuvor_desktop/workspace_backup_commands.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::SqliteStore;
using kx_storage::WorkspaceBackupPayload;

constexpr std::string_view kBackupStore = "workspace backup";

struct ExportBackupArgs {
    std::shared_ptr<SqliteStore> store;
    std::optional<bool> include_snapshots;
};

struct ImportBackupArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SqliteStore> store;
    std::shared_ptr<PlanMonitor> monitor;
    WorkspaceBackupPayload payload;
};

} // namespace

template <>
inline constexpr auto args_table<ExportBackupArgs> = std::tuple{
    needs("store", &ExportBackupArgs::store), opt("includeSnapshots", &ExportBackupArgs::include_snapshots)};

template <>
inline constexpr auto args_table<ImportBackupArgs> =
    std::tuple{needs("app", &ImportBackupArgs::app), needs("store", &ImportBackupArgs::store),
               needs("monitor", &ImportBackupArgs::monitor), arg("payload", &ImportBackupArgs::payload)};

namespace {

rt::Task<Outcome<IpcReply>> export_workspace_backup(std::shared_ptr<Invocation>, ExportBackupArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), snapshots = a.include_snapshots.value_or(true)] {
            return store->export_workspace_backup(snapshots);
        },
        kBackupStore);
    KX_CO_TRY_ASSIGN(document, co_await std::move(task));
    co_return json_reply(document);
}

rt::Task<Outcome<IpcReply>> import_workspace_backup(std::shared_ptr<Invocation>, ImportBackupArgs a) {
    // A document of another version is refused before anything is written: nothing to follow up.
    const bool follow_up = a.payload.version == kx_storage::kWorkspaceBackupVersion;
    auto blocking =
        rt::spawn_blocking([store = a.store, monitor = a.monitor, payload = std::move(a.payload), follow_up] {
            auto imported = store->import_workspace_backup(payload);
            // Best effort: a plan listing that fails, or a reconcile that fails, leaves the
            // monitor as it was and the import's own outcome stands.
            if (follow_up) {
                if (auto records = store->plans())
                    (void)monitor->apply_reconcile_plans(std::move(*records));
            }
            return imported;
        });
    auto finished = co_await std::move(blocking);
    if (!finished)
        co_return rejection(fmt::format("the {} task failed: {}", kBackupStore, finished.error()));
    if (follow_up) {
        a.app->emit(kPlansChangedEvent, "null");
        a.app->emit(kJournalChangedEvent, "null");
        a.app->emit(custom_indicators::kChangedEvent, "null");
    }
    const auto& imported = *finished;
    if (!imported)
        co_return rejection(imported.error().message());
    co_return json_reply(*imported);
}

} // namespace

void register_workspace_backup_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<ExportBackupArgs>("export_workspace_backup", export_workspace_backup);
    dispatcher.add_async<ImportBackupArgs>("import_workspace_backup", import_workspace_backup);
}

} // namespace nuvor_desktop
