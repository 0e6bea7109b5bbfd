/*
 * Turns one live chart event into the JSON text for the interface, written straight into a single
 * string.
 */
#include "nuvor_desktop/live/chart_stream_event.hpp"

#include "kx_model/json.hpp"

namespace nuvor_desktop::live {

std::string ChartLiveStreamEvent::to_json() const {
    namespace json = kx_model::json;
    // Ten points, for example, reserve 256 + 1280 = 1536 bytes.
    std::string out;
    // The bar event and the ten or so points of a chart fit without growing.
    out.reserve(256 + 128 * indicator_points.size());
    json::Writer w(out);
    w.begin_object();
    w.key("event");
    json::write(w, event);
    // An absent value leaves its key out instead of writing null; the session kind below works the
    // same way.
    if (reported_volume) {
        w.key("reportedVolume");
        w.f64(*reported_volume);
    }
    w.key("indicatorPoints");
    w.begin_array();
    for (const auto& point : indicator_points)
        point.write(w);
    w.end_array();
    if (session_kind) {
        w.key("sessionKind");
        json::write(w, *session_kind);
    }
    w.key("marketRevision");
    w.uinteger(market_revision);
    w.key("requiresResync");
    w.boolean(requires_resync);
    w.end_object();
    return out;
}

} // namespace nuvor_desktop::live
