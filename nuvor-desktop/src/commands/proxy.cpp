#include "nuvor_desktop/proxy_commands.hpp"

#include <memory>
#include <utility>

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/url.hpp"
#include "kx_datahub/error.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/platform.hpp"
#include "nuvor_desktop/provider_config.hpp"
#include "nuvor_desktop/startup.hpp"

namespace nuvor_desktop {

namespace {

namespace proxy = kx_adapters::proxy;

constexpr std::string_view kMask = "***";

// Masks a text the URL parser refuses, by its shape alone: in the authority (after "://", up
// to the first "/", "?", "#" or "\"), what lies between the first ":" and the last "@".
std::string mask_unparsed_proxy(std::string_view text) {
    std::string out(text);
    const std::size_t scheme_end = out.find("://");
    const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    std::size_t end = out.find_first_of("/?#\\", start);
    if (end == std::string::npos)
        end = out.size();
    const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return out;
    const std::size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon >= at)
        return out;
    out.replace(colon + 1, at - colon - 1, kMask);
    return out;
}

// The reply text of a proxy: a JSON string of the shown form, or null.
IpcReply proxy_reply(const std::optional<std::string>& url) {
    if (!url)
        return IpcReply::json("null");
    return IpcReply::json(kx_model::json::to_text(masked_proxy_text(*url)));
}

struct GetProxyArgs {
    std::shared_ptr<kx_storage::SqliteStore> store;
};

struct SetProxyArgs {
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Platform> app;
    std::optional<std::string> proxy_url;
};

} // namespace

std::string masked_proxy_text(std::string_view text) {
    auto parsed = kx_adapters::url::parse(text);
    if (!parsed)
        return mask_unparsed_proxy(text);
    if (parsed->password.empty())
        return std::string(text);
    return proxy::mask_password(text);
}

std::optional<std::string> proxy_to_apply(const std::optional<std::string>& input,
                                          const std::optional<std::string>& in_force) {
    if (!input || !in_force)
        return input;
    auto normal = proxy::validate_and_normalize_proxy(input);
    if (!normal || !*normal)
        return input;
    auto parsed = kx_adapters::url::parse(**normal);
    if (!parsed || parsed->password != kMask)
        return input;
    // The proxy in force, shown, equals the input only when their passwords are the only
    // difference (a proxy in force without a password shows no mask).
    if (proxy::mask_password(*in_force) != **normal)
        return input;
    return in_force;
}

template <>
inline constexpr auto args_table<GetProxyArgs> = std::tuple{needs("store", &GetProxyArgs::store)};

template <>
inline constexpr auto args_table<SetProxyArgs> =
    std::tuple{needs("store", &SetProxyArgs::store), needs("state", &SetProxyArgs::state),
               needs("app", &SetProxyArgs::app), opt("proxyUrl", &SetProxyArgs::proxy_url)};

void register_proxy_commands(Dispatcher& dispatcher) {
    dispatcher.add_sync<GetProxyArgs>("get_network_proxy",
                                      [](Invocation&, GetProxyArgs args) -> Outcome<IpcReply> {
                                          if (auto in_force = proxy::get_network_proxy())
                                              return proxy_reply(in_force);
                                          // No proxy in force: the stored one, as a start-up that could not
                                          // use it left it.
                                          auto stored = args.store->get_app_setting(kProxySettingKey);
                                          if (!stored)
                                              return rejection(stored.error().message());
                                          return proxy_reply(*stored);
                                      });

    dispatcher.add_sync<SetProxyArgs>(
        "set_network_proxy", [](Invocation&, SetProxyArgs args) -> Outcome<IpcReply> {
            const std::optional<std::string> wanted =
                proxy_to_apply(args.proxy_url, proxy::get_network_proxy());
            auto applied = proxy::set_network_proxy(wanted);
            if (!applied)
                return rejection(kx_datahub::DataHubError::invalid_config(applied.error()).message());
            // In force from here on. A failed write leaves the stored value for the next start.
            if (auto stored = args.store->set_app_setting(kProxySettingKey, *applied); !stored)
                return rejection(stored.error().message());
            args.state->hub->reset_connection_checks();
            args.app->emit(kMarketProviderChangedEvent,
                           kx_model::json::to_text(std::string(kNetworkProxyCause)));
            return proxy_reply(*applied);
        });
}

} // namespace nuvor_desktop
