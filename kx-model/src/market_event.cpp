#include "kx_model/market_event.hpp"

namespace kx_model {

std::string_view InternalMarketEvent::type() const noexcept {
    struct Name {
        std::string_view operator()(const StreamInterrupted&) const { return "StreamInterrupted"; }
        std::string_view operator()(const BarUpdated&) const { return "BarUpdated"; }
        std::string_view operator()(const BarClosed&) const { return "BarClosed"; }
        std::string_view operator()(const QuoteSnap&) const { return "QuoteSnap"; }
    };
    return std::visit(Name{}, value);
}

} // namespace kx_model

namespace kx_model {

namespace {

template <typename BarEvent>
void write_bar_event(json::Writer& w, const BarEvent& e) {
    w.key("symbol");
    json::write(w, e.symbol);
    w.key("timeframe");
    json::write(w, e.timeframe);
    w.key("bar");
    json::write(w, e.bar);
}

} // namespace

void json::Codec<InternalMarketEvent>::write(json::Writer& w, const InternalMarketEvent& event) {
    w.begin_object();
    w.key("type");
    w.string(event.type());
    if (const auto* updated = event.get_if<InternalMarketEvent::BarUpdated>()) {
        write_bar_event(w, *updated);
    } else if (const auto* closed = event.get_if<InternalMarketEvent::BarClosed>()) {
        write_bar_event(w, *closed);
    } else if (const auto* quote = event.get_if<InternalMarketEvent::QuoteSnap>()) {
        w.key("symbol");
        json::write(w, quote->symbol);
        w.key("last");
        w.f64(quote->last);
        w.key("changePct");
        w.f64(quote->change_pct);
        w.key("volume");
        w.f64(quote->volume);
        w.key("ts");
        w.integer(quote->ts);
    }
    w.end_object();
}

} // namespace kx_model
