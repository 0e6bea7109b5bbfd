// The hub's own part of its façade: it makes the services and hands the indicator templates to
// the store that keeps them.

#include "kx_datahub/hub.hpp"

#include <type_traits>

namespace kx_datahub {
namespace {

// The template store's answer to `call`, its failures as the hub's: a refused template as an
// invalid configuration, anything else as a storage error.
template <class Call>
auto with_templates(kx_storage::IndicatorTemplatesStore* store, Call call)
    -> HubResult<typename std::invoke_result_t<Call&, kx_storage::IndicatorTemplatesStore&>::value_type> {
    using T = typename std::invoke_result_t<Call&, kx_storage::IndicatorTemplatesStore&>::value_type;
    // The pointer is null when the store does not implement the template interface. Each template
    // call then reports a storage error instead of following it.
    if (!store)
        return hub_error(DataHubError::storage("the store keeps no indicator templates"));
    auto result = call(*store);
    if (!result) {
        const kx_storage::StorageError& e = result.error();
        // Refused input passes on only the error's detail, while other failures keep the full
        // message.
        return hub_error(e.kind() == kx_storage::StorageError::Kind::InvalidInput
                             ? DataHubError::invalid_config(e.detail())
                             : DataHubError::storage(e.message()));
    }
    // A void result holds no value to move out, so success is returned as an empty result.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace

// `store` has been moved into the context by the time the cast runs, so the cast asks the context
// for it. This needs `context_` to be declared, and so initialised, before `indicator_templates_`.
// The cast pointer shares ownership with the store and is null for a store of another kind.
UnifiedDataHub::UnifiedDataHub(AdapterRegistry registry, std::shared_ptr<kx_storage::BarsStore> store,
                               rt::Executor executor, std::shared_ptr<const Clock> clock, HubTiming timing)
    : context_(std::move(registry), std::move(store), std::move(executor), std::move(clock), timing),
      indicator_templates_(std::dynamic_pointer_cast<kx_storage::IndicatorTemplatesStore>(context_.store())) {
}

std::shared_ptr<UnifiedDataHub> UnifiedDataHub::create(AdapterRegistry registry,
                                                       std::shared_ptr<kx_storage::BarsStore> store,
                                                       rt::Executor executor,
                                                       std::shared_ptr<const Clock> clock, HubTiming timing) {
    std::shared_ptr<UnifiedDataHub> hub(new UnifiedDataHub(std::move(registry), std::move(store),
                                                           std::move(executor), std::move(clock), timing));
    // The owner can be set only now, because no shared pointer to the hub exists while its
    // constructor runs. Stored configurations are applied after that and before the caller
    // receives the hub.
    hub->context_.set_owner(hub);
    hub->provider_service_.apply_stored_configs();
    return hub;
}

// ---- indicator templates

HubResult<kx_storage::IndicatorTemplateRecord>
UnifiedDataHub::save_indicator_template(std::string_view id, std::string_view name,
                                        std::string payload_json) {
    // The payload is moved inside the callable, which is sound because `with_templates` runs it at
    // most once. The save time comes from the hub's clock, not from the caller.
    return with_templates(indicator_templates_.get(), [&](kx_storage::IndicatorTemplatesStore& s) {
        return s.save_indicator_template(id, name, std::move(payload_json), context_.clock()->now_utc_ms());
    });
}

HubResult<std::vector<kx_storage::IndicatorTemplateRecord>> UnifiedDataHub::load_indicator_templates() const {
    return with_templates(indicator_templates_.get(), [](kx_storage::IndicatorTemplatesStore& s) {
        return s.load_indicator_templates();
    });
}

HubResult<void> UnifiedDataHub::delete_indicator_template(std::string_view id) {
    return with_templates(indicator_templates_.get(), [&](kx_storage::IndicatorTemplatesStore& s) {
        return s.delete_indicator_template(id);
    });
}

} // namespace kx_datahub
