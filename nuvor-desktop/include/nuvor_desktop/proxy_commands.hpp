#pragma once

// The network proxy of the data-source settings: get_network_proxy reads the proxy in force (or
// the stored one), set_network_proxy puts a new one in force, stores it, restarts the connection
// checks and announces "market-provider-changed" with "network-proxy". Both run to their end on
// the calling thread.
//
// A proxy URL may carry a user name and a password. The password never leaves the core: both
// replies carry it as "***", the refusals never quote the URL, and the event names only the
// cause. The store keeps the full URL, since the next start needs it.

#include <optional>
#include <string>
#include <string_view>

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// The payload of the event that announces a proxy change.
inline constexpr std::string_view kNetworkProxyCause = "network-proxy";

// The proxy text as it may be shown: its password replaced by "***". A text without a password
// comes back unchanged; one that does not parse as a URL has the part between the user name's
// ":" and the last "@" of its authority replaced.
std::string masked_proxy_text(std::string_view text);

// The text to put in force for `input` when `in_force` is the proxy now in force: the proxy in
// force itself when `input` is that proxy as shown (its password "***", every other part equal),
// so that saving an unchanged settings form keeps the real password; otherwise `input`.
std::optional<std::string> proxy_to_apply(const std::optional<std::string>& input,
                                          const std::optional<std::string>& in_force);

// Registers get_network_proxy and set_network_proxy. Their handlers read the registered
// SqliteStore, and set_network_proxy also AppState and the application handle.
void register_proxy_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
