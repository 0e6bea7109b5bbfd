#include "kx_model/market_event.hpp"

#include "kx_model/json_define.hpp"
#include "kx_model/json_tagged.hpp"

namespace kx_model {

namespace {

using Ev = InternalMarketEvent;

constexpr json::RecordDesc<Ev::StreamInterrupted> stream_interrupted_desc{"StreamInterrupted", {}};

template <class BarEvent>
constexpr json::Member<BarEvent> bar_event_members[] = {
    json::field<&BarEvent::symbol>("symbol"),
    json::field<&BarEvent::timeframe>("timeframe"),
    json::field<&BarEvent::bar>("bar"),
};
constexpr json::RecordDesc<Ev::BarUpdated> bar_updated_desc{"BarUpdated", bar_event_members<Ev::BarUpdated>};
constexpr json::RecordDesc<Ev::BarClosed> bar_closed_desc{"BarClosed", bar_event_members<Ev::BarClosed>};

constexpr json::Member<Ev::QuoteSnap> quote_snap_members[] = {
    json::field<&Ev::QuoteSnap::symbol>("symbol"),
    json::field<&Ev::QuoteSnap::last>("last"),
    json::field<&Ev::QuoteSnap::change_pct>("changePct"),
    json::field<&Ev::QuoteSnap::volume>("volume"),
    json::field<&Ev::QuoteSnap::ts>("ts"),
};
constexpr json::RecordDesc<Ev::QuoteSnap> quote_snap_desc{"QuoteSnap", quote_snap_members};

constexpr json::Alternative<Ev::Variant> market_event_alternatives[] = {
    json::alternative<Ev::Variant>("StreamInterrupted", stream_interrupted_desc),
    json::alternative<Ev::Variant>("BarUpdated", bar_updated_desc),
    json::alternative<Ev::Variant>("BarClosed", bar_closed_desc),
    json::alternative<Ev::Variant>("QuoteSnap", quote_snap_desc),
};

} // namespace

constexpr json::TaggedDesc<Ev::Variant> market_event_desc{"InternalMarketEvent", "type",
                                                          market_event_alternatives};

template <>
struct json::Definition<InternalMarketEvent> : json::TaggedCodec<InternalMarketEvent, market_event_desc> {};
template struct json::DeclaredCodec<InternalMarketEvent>;

std::string_view InternalMarketEvent::type() const noexcept {
    return json::Definition<InternalMarketEvent>::tag_of(*this);
}

} // namespace kx_model
