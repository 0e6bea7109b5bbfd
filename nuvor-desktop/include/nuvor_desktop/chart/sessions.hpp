#pragma once

// The chart sessions of the program by session key, and the load protocol around them: every
// first-page load replaces the key's session with an empty one carrying a fresh load token,
// fetches without any lock, and installs only while its token is still the session's.
//
// The map's lock is held only to look up, insert or remove a session and is released before
// a session's own mutex is taken; no lock is held while data is fetched, read from the store
// or encoded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_model/packets.hpp"
#include "kx_storage/bars_store.hpp"
#include "nuvor_desktop/app_state_registries.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace nuvor_desktop::chart {

inline constexpr std::string_view kDefaultSessionKey = "main-pane";
inline constexpr std::string_view kSessionClosed = "chart session closed";
inline constexpr std::string_view kLoadSuperseded = "chart load superseded";
inline constexpr std::string_view kSourceChanged = "CHART_SOURCE_CHANGED";

// One session and the mutex that guards every field of it.
struct SharedChartSession {
    std::mutex mu;
    ChartSession session;
};

using ChartSessionHandle = std::shared_ptr<SharedChartSession>;

class ChartSessions final : public WindowScoped {
public:
    // A new reference to the key's session, not locked; "chart session closed" when absent.
    tl::expected<ChartSessionHandle, std::string> pane_handle(std::string_view key) const;

    // Replaces the key's session with an empty one carrying the next value of `ids` as its
    // load token, and returns the token.
    std::uint64_t begin_load(std::string_view key, std::atomic<std::uint64_t>& ids);

    // Whether the key's session is still the one of load `token`: "chart session closed" when the
    // key is gone, "chart load superseded" when a newer load owns it. The session lock is held
    // for the comparison only.
    tl::expected<void, std::string> check_load(std::string_view key, std::uint64_t token) const;

    // Encodes the bars, then installs the history into the key's session when that session
    // still carries `token`, and checks afterwards that the key still names it. Fails with
    // "chart session closed" or "chart load superseded"; nothing is installed on a failure
    // before the install.
    tl::expected<kx_model::PacketBytes, std::string>
    install_history(std::string_view key, std::uint64_t token, PreparedHistory history);

    // Drops the key's session; false when there was none.
    bool remove(std::string_view key);
    // Drops every session whose key `doomed` picks (the sessions of a closed window); returns
    // how many went. A task that still holds one of them keeps using it until it lets go.
    std::size_t remove_where(const std::function<bool(std::string_view)>& doomed);
    std::size_t size() const;

    // Drops the sessions whose keys belong to the window (see session_key_belongs).
    void release_window(std::string_view label, Release& release) override;
    // Drops the pane's session.
    void release_pane(const PaneRef& pane, Release& release) override;

private:
    // The key's session with `lock` holding its mutex, while the session is load `token`'s;
    // the lock is left released on a failure.
    tl::expected<ChartSessionHandle, std::string> lock_owned(std::string_view key, std::uint64_t token,
                                                             std::unique_lock<std::mutex>& lock) const;

    mutable std::mutex mu_;
    std::map<std::string, ChartSessionHandle, std::less<>> sessions_;
};

// The start time of the newest bar known to be closed: of the (at most two) stored rows before
// the last raw bar's time + 1 under the series' provider text, the newest marked closed. None
// without raw bars; the store error's display text on a failed read.
tl::expected<std::optional<std::int64_t>, std::string>
last_closed_time_from_store(kx_storage::BarsStore& store, std::string_view source_key,
                            const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                            std::span<const kx_model::Bar> raw_bars);

} // namespace nuvor_desktop::chart
