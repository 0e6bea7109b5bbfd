#pragma once

// Loading the studies of the user's local bridge for one chart. The bridge configuration of the
// symbol's market is read from the store; its endpoint must pass the loopback rule, and the
// request is built from the URL that rule looked at. The command stays quiet about a bridge
// that is absent or down (an empty result); only an endpoint off loopback, another failing
// status and a reply that is no payload are errors.
//
// Every call builds a client of its own: 6 s for the whole request, no redirects followed, no
// proxy at all (none set and none taken from anywhere else), and a body of at most 32 MiB. A
// stored key goes only into "Authorization: Bearer", marked sensitive; a key holding a control
// character is refused before any request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "kx_model/symbol.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/bridge_studies/payload.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop::bridge_studies {

inline constexpr std::string_view kStudiesPath = "/studies";
inline constexpr std::string_view kStudiesUserAgent = "Nuvor-Bridge-Studies/0.1";
inline constexpr std::size_t kMaxStudiesBody = 32u << 20;

// The bridge provider whose configuration serves a market: "bridge-cn", "bridge-us" or
// "bridge-crypto".
std::string_view bridge_provider_id(kx_model::Market market);

struct StudiesTiming {
    // The whole request, from sending until the end of the body.
    std::chrono::milliseconds timeout{6000};
};

// The command's result. `endpoint` is the validated endpoint when `enabled`, else none.
struct BridgeStudiesResponse {
    bool enabled = false;
    std::optional<std::string> endpoint;
    std::vector<BridgeStudyOverlay> studies;
    std::vector<BridgeStudyMarker> markers;
};

// The studies of `symbol` (canonical text, white space around it allowed) on `timeframe`
// (passed on trimmed, not validated), or the rejection with the command's error text.
kx_datahub::rt::Task<Outcome<BridgeStudiesResponse>>
fetch_bridge_studies(std::shared_ptr<kx_storage::SqliteStore> store, std::string symbol,
                     std::string timeframe, StudiesTiming timing = {});

// Registers `fetch_bridge_studies` (arguments "symbol" and "timeframe"; needs the store).
void register_bridge_studies_command(Dispatcher& dispatcher);

} // namespace nuvor_desktop::bridge_studies

template <>
struct kx_model::json::Codec<nuvor_desktop::bridge_studies::BridgeStudiesResponse>
    : kx_model::json::DeclaredCodec<nuvor_desktop::bridge_studies::BridgeStudiesResponse> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::bridge_studies::BridgeStudiesResponse>;
