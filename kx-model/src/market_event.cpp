#include "kx_model/market_event.hpp"

#include "kx_model/json_define.hpp"
#include "kx_model/json_tagged.hpp"

namespace kx_model {

namespace {

using MarketEv = InternalMarketEvent;

constexpr json::RecordDesc<MarketEv::StreamInterrupted> stream_interrupted_desc{"StreamInterrupted", {}};

template <class BarEvent>
constexpr json::Member<BarEvent> bar_event_members[] = {
    json::field<&BarEvent::symbol>("symbol"),
    json::field<&BarEvent::timeframe>("timeframe"),
    json::field<&BarEvent::bar>("bar"),
};
constexpr json::RecordDesc<MarketEv::BarUpdated> bar_updated_desc{"BarUpdated",
                                                                  bar_event_members<MarketEv::BarUpdated>};
constexpr json::RecordDesc<MarketEv::BarClosed> bar_closed_desc{"BarClosed",
                                                                bar_event_members<MarketEv::BarClosed>};

constexpr json::Member<MarketEv::QuoteSnap> quote_snap_members[] = {
    json::field<&MarketEv::QuoteSnap::symbol>("symbol"),
    json::field<&MarketEv::QuoteSnap::last>("last"),
    json::field<&MarketEv::QuoteSnap::change_pct>("changePct"),
    json::field<&MarketEv::QuoteSnap::volume>("volume"),
    json::field<&MarketEv::QuoteSnap::ts>("ts"),
};
constexpr json::RecordDesc<MarketEv::QuoteSnap> quote_snap_desc{"QuoteSnap", quote_snap_members};

constexpr json::Alternative<MarketEv::Variant> market_event_alternatives[] = {
    json::alternative<MarketEv::Variant>("StreamInterrupted", stream_interrupted_desc),
    json::alternative<MarketEv::Variant>("BarUpdated", bar_updated_desc),
    json::alternative<MarketEv::Variant>("BarClosed", bar_closed_desc),
    json::alternative<MarketEv::Variant>("QuoteSnap", quote_snap_desc),
};

} // namespace

constexpr json::TaggedDesc<MarketEv::Variant> market_event_desc{"InternalMarketEvent", "type",
                                                                market_event_alternatives};

template <>
struct json::Definition<InternalMarketEvent> : json::TaggedCodec<InternalMarketEvent, market_event_desc> {};
template struct json::DeclaredCodec<InternalMarketEvent>;

std::string_view InternalMarketEvent::type() const noexcept {
    return json::Definition<InternalMarketEvent>::tag_of(*this);
}

} // namespace kx_model
