/*
 * Reads and changes the configuration of market data providers through the hub held in AppState.
 * For an update, the dispatcher fills an argument struct from its args_table and
 * apply_market_config has the hub make the change on the blocking pool. It then starts a catalog
 * preparation if the provider is enabled, announces the change and reconnects the plan monitor.
 * Preferring a chart source also announces and reconnects, but calls the hub directly and waits
 * for no reconnect. Forgetting an endpoint and listing the statuses do neither.
 */
#include "nuvor_desktop/provider_config.hpp"

#include <utility>
#include <vector>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"
#include "nuvor_desktop/plan_monitor/install.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;

// Tells every window that a provider changed; the payload is its id as one JSON string.
void announce_provider_change(Platform& app, std::string_view provider_id) {
    app.emit(kMarketProviderChangedEvent, kx_model::json::to_text(std::string(provider_id)));
}

// Both parameters are taken by value so that the coroutine frame owns them:
// start_catalog_preparation returns without waiting, and references to its locals would dangle.
rt::Task<void> prepare_catalog(std::shared_ptr<dh::UnifiedDataHub> hub, std::string provider_id) {
    co_await hub->prepare_symbol_catalogs(std::move(provider_id));
}

// The provider's symbol catalog is prepared on a task of its own that nobody waits for; its
// failures stay inside the hub.
void start_catalog_preparation(const rt::Executor& executor, std::shared_ptr<dh::UnifiedDataHub> hub,
                               std::string provider_id) {
    rt::spawn_detached(executor, prepare_catalog(std::move(hub), std::move(provider_id)));
}

} // namespace

// Makes one provider change and returns the status the hub reports for it. A failed task or a
// refusal by the hub returns before the later steps, so no window hears of a change that was not
// made and no plan restarts for it. The parameters are values because the coroutine suspends and
// its caller's arguments may be gone when it resumes.
rt::Task<tl::expected<dh::ProviderStatus, std::string>>
apply_market_config(std::shared_ptr<Platform> app, std::shared_ptr<AppState> state, std::string provider_id,
                    bool enabled, std::optional<std::string> api_key, bool clear_api_key,
                    std::optional<std::string> endpoint_url) {
    std::shared_ptr<dh::UnifiedDataHub> hub = state->hub;
    // The hub writes the store and takes its configuration locks: one task on the blocking pool.
    // (Operands of co_await are kept free of temporaries: GCC 12 may destroy those twice.)
    dh::ProviderConfigChange change{std::move(provider_id), enabled, std::move(api_key), clear_api_key,
                                    std::move(endpoint_url)};
    // The closure runs on another thread, so it holds its own hub pointer and owns the change
    // instead of referring to this frame.
    auto update = [hub, change = std::move(change)] { return hub->update_provider_config(change); };
    auto blocking = rt::spawn_blocking(std::move(update));
    auto finished = co_await std::move(blocking);
    // Two results are nested here: the outer one fails when the blocking task itself failed, the
    // inner one when the hub refused the change. Both must be checked before the status is read.
    if (!finished)
        co_return tl::unexpected(fmt::format("the configuration task failed: {}", finished.error()));
    dh::HubResult<dh::ProviderStatus>& applied = *finished;
    if (!applied)
        co_return tl::unexpected(applied.error().message());
    dh::ProviderStatus status = std::move(*applied);

    // The decision follows the status the hub returned, not the requested flag. A disabled
    // provider gets no catalog preparation.
    if (status.enabled) {
        const rt::Executor executor = co_await boost::asio::this_coro::executor;
        start_catalog_preparation(executor, hub, status.id);
    }
    // The id is taken from the status because provider_id was moved into the change above.
    announce_provider_change(*app, status.id);
    // Running plans pick up the new sources: every worker starts over.
    if (auto monitor = app->states().try_get<PlanMonitor>()) {
        auto reconnecting = monitor->reconnect();
        // A failed reconnect is returned as the command's error, although the configuration is
        // already changed and announced by then. Without a registered monitor this step is skipped
        // and the call succeeds.
        if (auto reconnected = co_await std::move(reconnecting); !reconnected)
            co_return tl::unexpected(std::move(reconnected.error()));
    }
    co_return status;
}

namespace {

struct UpdateProviderConfigArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<AppState> state;
    std::string provider_id;
    bool enabled = false;
    // The key and the request to clear it are separate fields, so a call that merely leaves the
    // key out differs from one that wants it removed.
    std::optional<std::string> api_key;
    std::optional<bool> clear_api_key;
    std::optional<std::string> endpoint_url;
};

struct PreferChartSourceArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<AppState> state;
    kx_model::Market market = kx_model::Market::Us;
    std::string provider_id;
};

struct ForgetEndpointArgs {
    std::shared_ptr<AppState> state;
    std::string provider_id;
    std::string endpoint_url;
};

} // namespace

// The quoted names are the keys the caller uses, so renaming one breaks the callers while renaming
// a member does not. An explicit specialization cannot be declared inside the unnamed namespace,
// which is why that is closed above and the tables stand here, ahead of the registrations that use
// them.
template <>
inline constexpr auto args_table<UpdateProviderConfigArgs> =
    std::tuple{needs("app", &UpdateProviderConfigArgs::app),
               needs("state", &UpdateProviderConfigArgs::state),
               arg("providerId", &UpdateProviderConfigArgs::provider_id),
               arg("enabled", &UpdateProviderConfigArgs::enabled),
               opt("apiKey", &UpdateProviderConfigArgs::api_key),
               opt("clearApiKey", &UpdateProviderConfigArgs::clear_api_key),
               opt("endpointUrl", &UpdateProviderConfigArgs::endpoint_url)};

template <>
inline constexpr auto args_table<PreferChartSourceArgs> =
    std::tuple{needs("app", &PreferChartSourceArgs::app), needs("state", &PreferChartSourceArgs::state),
               arg("market", &PreferChartSourceArgs::market),
               arg("providerId", &PreferChartSourceArgs::provider_id)};

template <>
inline constexpr auto args_table<ForgetEndpointArgs> =
    std::tuple{needs("state", &ForgetEndpointArgs::state),
               arg("providerId", &ForgetEndpointArgs::provider_id),
               arg("endpointUrl", &ForgetEndpointArgs::endpoint_url)};

void register_provider_config_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("list_provider_statuses",
                         [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
                             KX_CO_TRY_ASSIGN(state, inv->state<AppState>("state"));
                             const auto& hub = state->hub;
                             // The refresh is requested before the list is read, and nothing is
                             // awaited between them: the reply shows what the hub knows at that
                             // moment.
                             hub->refresh_connection_checks();
                             co_return json_reply(hub->list_provider_statuses());
                         });

    dispatcher.add_async<UpdateProviderConfigArgs>(
        "update_provider_config",
        [](std::shared_ptr<Invocation>, UpdateProviderConfigArgs args) -> rt::Task<Outcome<IpcReply>> {
            // An absent clearApiKey counts as false. The task is kept in a named local before it
            // is awaited, for the same reason as the operands in apply_market_config.
            auto applying = apply_market_config(
                std::move(args.app), std::move(args.state), std::move(args.provider_id), args.enabled,
                std::move(args.api_key), args.clear_api_key.value_or(false), std::move(args.endpoint_url));
            auto status = co_await std::move(applying);
            if (!status)
                co_return rejection(status.error());
            co_return json_reply(*status);
        });

    dispatcher.add_sync<PreferChartSourceArgs>(
        "prefer_chart_source", [](Invocation&, PreferChartSourceArgs args) -> Outcome<IpcReply> {
            // A refusal returns here, before the event and the reconnect.
            if (auto preferred = args.state->hub->prefer_chart_source(args.market, args.provider_id);
                !preferred)
                return rejection(preferred.error().message());
            // This runs on the event-loop thread: the event goes out directly.
            announce_provider_change(*args.app, args.provider_id);
            // A synchronous handler cannot await, so the reconnect runs detached and its outcome
            // does not reach the reply, unlike in update_provider_config.
            reconnect_plan_monitor_detached(*args.app);
            return IpcReply::json("null");
        });

    dispatcher.add_sync<ForgetEndpointArgs>(
        "forget_saved_endpoint", [](Invocation&, ForgetEndpointArgs args) -> Outcome<IpcReply> {
            if (auto forgotten = args.state->hub->forget_endpoint(args.provider_id, args.endpoint_url);
                !forgotten)
                return rejection(forgotten.error().message());
            return IpcReply::json("null");
        });
}

} // namespace nuvor_desktop
