#pragma once

// The drawing commands' tests: the settings harness (a real database file, the dispatcher, the
// recording platform, the injected clock) with a sync-bus subscriber and a committed-symbol
// receiver that see everything published after the state opened, and drawings written as the
// interface sends them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "kx_model/sync_bus_event.hpp"
#include "settings_support.hpp"

namespace drawingtest {

// A two-anchor trend line of `symbol`; `color` tells two edits of one revision apart.
inline std::string drawing_json(std::string_view id, std::uint64_t revision,
                                std::string_view symbol = "US:NASDAQ:AAPL",
                                std::string_view color = "#38bdf8") {
    return fmt::format(R"({{"id":"{}","symbolId":"{}","kind":"TrendLine","anchors":[{{"utcMs":1717421400000,)"
                       R"("price":187.25}},{{"utcMs":1717680600000,"price":194.5}}],"scaleMode":"LINEAR",)"
                       R"("visibleTimeframes":[],"style":{{"color":"{}","lineWidth":1.0}},"locked":false,)"
                       R"("hidden":false,"revision":{}}})",
                       id, symbol, color, revision);
}

// An image annotation that names the image `asset_key`.
inline std::string image_drawing_json(std::string_view id, std::string_view asset_key) {
    return fmt::format(
        R"({{"id":"{}","symbolId":"US:NASDAQ:AAPL","kind":"Image","anchors":[{{"utcMs":)"
        R"(1717680600000,"price":194.5}}],"scaleMode":"LINEAR","visibleTimeframes":[],"style":)"
        R"({{"annotation":{{"assetKey":"{}"}},"color":"#38bdf8","lineWidth":1.0}},"locked":false,)"
        R"("hidden":false,"revision":1}})",
        id, asset_key);
}

// The canonical text of a drawing the interface sent.
inline std::string canonical(const std::string& drawing) {
    return kx_model::json::to_text(kx_model::json::from_text<kx_model::DrawingObject>(drawing).value());
}

class DrawingHarness : public settingstest::SettingsHarness {
public:
    void open_with_receivers() {
        open({});
        events_.emplace(state->sync_bus->subscribe());
        symbols_.emplace(state->sync_bus->subscribe_committed_symbols());
    }

    // The events published since the last take, in order (the commands publish before they reply).
    std::vector<kx_model::SyncBusEvent> take_events() {
        std::vector<kx_model::SyncBusEvent> out;
        while (auto got = events_->try_recv()) {
            EXPECT_TRUE(*got) << "the subscriber lagged";
            if (*got)
                out.push_back(std::move(**got));
        }
        return out;
    }
    // The committed symbols since the last take, as canonical texts.
    std::vector<std::string> take_symbols() {
        std::vector<std::string> out;
        while (auto got = symbols_->try_recv()) {
            if (*got)
                out.push_back((*got)->canonical());
        }
        return out;
    }
    // Each event as "<window>|<symbol>|<action JSON>"; any event but "DrawingCommitted" as its type.
    std::vector<std::string> take_commits() {
        std::vector<std::string> out;
        for (const auto& e : take_events()) {
            const auto* c = e.get_if<kx_model::SyncBusEvent::DrawingCommitted>();
            out.push_back(c ? c->source_window_id + "|" + c->symbol_id.canonical() + "|" +
                                  kx_model::json::to_text(c->action)
                            : std::string(e.type()));
        }
        return out;
    }

    // A call from `window`, waited for.
    nuvor_desktop::IpcReply call_from(std::string window, std::string_view command, std::string_view args) {
        return finish(start(command, args, std::move(window)));
    }

private:
    std::optional<kx_datahub::rt::BroadcastReceiver<kx_model::SyncBusEvent>> events_;
    std::optional<kx_datahub::rt::BroadcastReceiver<kx_model::SymbolId>> symbols_;
};

} // namespace drawingtest
