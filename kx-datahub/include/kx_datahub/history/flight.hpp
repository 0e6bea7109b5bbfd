#pragma once

// The shared pieces of the hub's history side: the single flight of one provider history
// request, the keys of the hub's history maps and the small bar-list rules the fetch, the
// delta sync and the live paths share.

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/request_priority.hpp"
#include "kx_datahub/rt/once_cell.hpp"

#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kx_datahub::history {

using SharedBars = std::shared_ptr<const std::vector<kx_model::Bar>>;

// One provider history request shared by the callers that joined it before it started.
class HistoryFlight {
public:
    struct State {
        std::uint32_t limit = 0; // bars the fetch asks for
        bool started = false;
        RequestPriority priority = RequestPriority::Idle;
    };

    HistoryFlight(std::uint32_t limit, RequestPriority priority) { state_ = State{limit, false, priority}; }

    State state() const {
        std::lock_guard lock(mu_);
        return state_;
    }

    // Before the start: raises the limit and the priority and answers true. After the start a
    // caller that wants more bars than the fetch asks for is refused.
    bool join(std::uint32_t limit, RequestPriority priority);
    // Marks the fetch as started and answers what it is to ask for.
    State start();

    // Set once to the merged page or the error every caller shares.
    rt::OnceCell<HubResult<SharedBars>> result;

private:
    mutable std::mutex mu_;
    State state_;
};

// (cache id, symbol): the key of daily references, action locks and action retries.
struct ProviderSymbol {
    std::string cache_id;
    kx_model::SymbolId symbol;
    friend bool operator==(const ProviderSymbol&, const ProviderSymbol&) = default;
};

// (cache id, symbol, timeframe, start, end): the key of a history flight.
struct FlightKey {
    std::string cache_id;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    friend bool operator==(const FlightKey&, const FlightKey&) = default;
};

// (cache id, symbol, timeframe, from): the key of a delta sync.
struct DeltaKey {
    std::string cache_id;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    std::int64_t from = 0;
    friend bool operator==(const DeltaKey&, const DeltaKey&) = default;
};

struct KeyHash {
    std::size_t operator()(const ProviderSymbol& k) const noexcept;
    std::size_t operator()(const FlightKey& k) const noexcept;
    std::size_t operator()(const DeltaKey& k) const noexcept;
};

// What a corporate-action refresh gives: the actions, and "actions:{last check}" when the
// provider failed and the stored actions stand in.
struct ActionRefresh {
    std::vector<kx_model::CorporateAction> actions;
    std::optional<std::string> notice;
};

// Sorts by open time (stably) and keeps the first bar of every run of equal times.
void sort_dedupe(std::vector<kx_model::Bar>& bars);
// Keeps the bars with start <= time < end that `flags` does not mark as still forming.
void closed_before_live(std::vector<kx_model::Bar>& bars, std::int64_t start, std::int64_t end,
                        const std::map<std::int64_t, bool>& flags);
// The time before which bars count as closed, judged at the newest bar of a page.
std::int64_t confirmed_before(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                              kx_model::Timeframe tf, const std::optional<kx_model::Bar>& newest,
                              std::optional<std::int64_t> latest, std::int64_t now);
// True when every bar opens exactly one bar after the one before it.
bool consecutive_bars(const std::vector<kx_model::Bar>& bars, kx_model::Timeframe tf);

} // namespace kx_datahub::history
