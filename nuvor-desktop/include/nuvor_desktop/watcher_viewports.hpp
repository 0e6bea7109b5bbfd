#pragma once

// The sequence number of each watcher's latest viewport, kept in step with the viewports the
// hub polls and streams: a number is stored and the hub's viewport replaced under one lock,
// taken before the hub's own, so that the number stored for a watcher always belongs to the
// viewport the hub holds for it. A window's close drops the numbers and the hub's viewports of
// all its watchers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kx_model/symbol.hpp"
#include "nuvor_desktop/app_state_registries.hpp"

namespace kx_datahub {
class QuoteService;
}

namespace nuvor_desktop {

class WatcherViewports final : public WindowScoped {
public:
    // `mu` guards `entries`: watcher id to the sequence number of its latest viewport.
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> entries;

    // The hub's quotes whose viewports follow these numbers; none leaves the hub alone.
    void attach(std::shared_ptr<kx_datahub::QuoteService> quotes) { quotes_ = std::move(quotes); }

    // Stores `seq` for the watcher and, still under the lock, makes the hub's viewport of the
    // watcher its first 60 distinct symbols (none: no viewport); the symbols kept.
    std::vector<kx_model::SymbolId> install(const std::string& watcher, std::uint64_t seq,
                                            std::vector<kx_model::SymbolId> symbols);
    // Whether `seq` is still the watcher's number: no later viewport replaced it and it was not
    // cleared.
    bool is_current(const std::string& watcher, std::uint64_t seq);
    // Drops the watcher's number and, under the same lock, its viewport in the hub.
    void clear(const std::string& watcher);

    // Every watcher of the window, the window itself or a key that begins with its label and
    // ":", loses its number and its viewport in the hub.
    void release_window(std::string_view label, Release& release) override;
    void release_pane(const PaneRef&, Release&) override {}

private:
    std::shared_ptr<kx_datahub::QuoteService> quotes_;
};

} // namespace nuvor_desktop
