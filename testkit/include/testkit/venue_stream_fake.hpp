#pragma once
// A loopback OKX or Bitget WebSocket feed for tests (both speak the same subscribe protocol): answers the
// text "ping" with "pong", acknowledges every subscribe message with its "subscribe" event (or an "error"
// event for an instrument it is told to refuse) and then sends the scripted pushes; the frames of candle
// pushes with their confirm flag or "snapshot"/"update" action.

#include "testkit/ws_server.hpp"

#include "kx_model/bar.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testkit {

class VenueStreamFake {
public:
    VenueStreamFake();

    std::string url(const std::string& path = "/ws") const { return ws_.url(path); }
    WsServer& ws() { return ws_; }

    // Sent after each subscribe acknowledgement.
    void set_after_subscribe(std::vector<WsPush> pushes);
    // Subscribe messages naming this instrument get an error event instead.
    void refuse(const std::string& instrument);

    // A candle push: OKX rows carry the confirm flag; Bitget frames the action.
    static std::string okx_candle(const std::string& channel, const std::string& instrument,
                                  const kx_model::Bar& bar, bool confirmed);
    static std::string bitget_candle(const std::string& product_type, const std::string& channel,
                                     const std::string& instrument, const kx_model::Bar& bar, bool snapshot);

private:
    void script();

    mutable std::mutex mu_;
    std::vector<WsPush> after_;
    std::set<std::string> refused_;
    WsServer ws_; // last: stops serving before what it serves from goes
};

} // namespace testkit
