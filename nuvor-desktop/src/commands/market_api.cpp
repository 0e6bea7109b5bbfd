/*
 * Command that adds a market data endpoint in two awaited steps. Detection first works out the
 * provider and its endpoint from the market, address, key and hint; apply_market_config then takes
 * that result together with the key. An error of either step becomes the rejection, and the second
 * step does not start when the first fails.
 */
#include "nuvor_desktop/market_api_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx_adapters/detect/detect.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/text.hpp"
#include "nuvor_desktop/provider_config.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;

struct AddMarketApiArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<AppState> state;
    kx_model::Market market = kx_model::Market::Us;
    std::string endpoint_url;
    std::optional<std::string> api_key;
    std::optional<std::string> provider_hint;
};

// The key detection sends: trimmed, and none when nothing is left.
std::optional<std::string> detection_key(const std::optional<std::string>& typed) {
    if (!typed)
        return std::nullopt;
    // A key typed as "  abc " becomes "abc", and one made of blanks alone becomes none, the same
    // as a key that was not given.
    std::string trimmed(kx_model::trim_unicode_space(*typed));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

} // namespace

template <>
inline constexpr auto args_table<AddMarketApiArgs> = std::tuple{
    needs("app", &AddMarketApiArgs::app),      needs("state", &AddMarketApiArgs::state),
    arg("market", &AddMarketApiArgs::market),  arg("endpointUrl", &AddMarketApiArgs::endpoint_url),
    opt("apiKey", &AddMarketApiArgs::api_key), opt("providerHint", &AddMarketApiArgs::provider_hint)};

void register_market_api_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<AddMarketApiArgs>(
        "add_market_api",
        [](std::shared_ptr<Invocation>, AddMarketApiArgs args) -> rt::Task<Outcome<IpcReply>> {
            // Nothing is moved out of `args` here: detection_key builds its own string, so the
            // original key is still whole when the second step takes it.
            auto detecting = kx_adapters::detect::detect_market_api_for(
                args.market, args.endpoint_url, detection_key(args.api_key), args.provider_hint);
            auto detected = co_await std::move(detecting);
            // Past this point the detected provider id and endpoint count; the address and hint
            // from the caller are not used again.
            if (!detected)
                co_return rejection(std::string(detected.error()));
            // The provider gets the key exactly as typed; only detection trims it.
            auto applying = apply_market_config(
                std::move(args.app), std::move(args.state), std::move(detected->provider_id), true,
                std::move(args.api_key), false, std::move(detected->endpoint));
            auto status = co_await std::move(applying);
            if (!status)
                co_return rejection(status.error());
            co_return json_reply(*status);
        });
}

} // namespace nuvor_desktop
