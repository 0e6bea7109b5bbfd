#pragma once

// The last step of every command that opens a chart: the fetched history is prepared and
// installed into the key's session on the blocking pool, and the packet of the installed bars
// is the reply.

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/prepare.hpp"

namespace nuvor_desktop::commands {

// The packet of the installed bars, or the text of the failure: the preparation's, the
// install's ("chart load superseded" when another load took the key) or the failed task's.
// No session lock is held until the prepared history is installed.
kx_datahub::rt::Task<tl::expected<kx_model::PacketBytes, std::string>>
install_fetched(std::shared_ptr<AppState> state, std::string key, std::uint64_t token,
                chart::HistoryRequest history, kx_datahub::history::FetchBarsOutcome outcome);

} // namespace nuvor_desktop::commands
