// The live side's tables: upstream map, open locks and repair flights, and the small time rules
// of the live paths.

#include "kx_datahub/hub/live_service.hpp"
#include "kx_datahub/aggregator.hpp"
#include "weak_cells.hpp"

namespace kx_datahub {
namespace {

// Folds one more hash into `h`. The result depends on the order of the calls, so two fields that
// swap values do not simply cancel out as with a bare xor.
std::size_t mix(std::size_t h, std::size_t v) noexcept {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

} // namespace

std::size_t UpstreamKeyHash::operator()(const UpstreamKey& k) const noexcept {
    std::size_t h = mix(std::hash<std::string_view>{}(k.cache_id), std::hash<kx_model::SymbolId>{}(k.symbol));
    return mix(h, std::hash<kx_model::Timeframe>{}(k.timeframe));
}

// Hashes the same six values that recover_closed_range puts into the key. A field added to the
// key's equality can be left out here at the cost of collisions, but nothing may be hashed that
// equality ignores.
std::size_t RepairKeyHash::operator()(const RepairKey& k) const noexcept {
    std::size_t h = mix(std::hash<std::string_view>{}(k.cache_id), std::hash<kx_model::SymbolId>{}(k.symbol));
    h = mix(h, std::hash<kx_model::Timeframe>{}(k.timeframe));
    h = mix(h, std::hash<std::int64_t>{}(k.from));
    h = mix(h, k.from_closed ? 1 : 2);
    return mix(h, std::hash<std::int64_t>{}(k.to));
}

LiveService::LiveService(HubContext& context, HistoryService& history, QuoteService& quotes)
    : ctx_(context), history_(history), quotes_(quotes) {}

// Empties the map through remove_upstreams_if, so the entries are destroyed outside its mutex. A
// lease released later finds no entry and does nothing.
LiveService::~LiveService() {
    remove_upstreams_if([](const UpstreamKey&, const UpstreamEntry&) { return true; });
}

// Look-up and creation share one mutex hold, so two callers opening the same key at once cannot
// end up with different locks.
std::shared_ptr<rt::AsyncMutex> LiveService::open_lock_for(const UpstreamKey& key) {
    std::lock_guard lock(open_locks_mu_);
    return detail::live_or_new(open_locks_, key, [] { return std::make_shared<rt::AsyncMutex>(); });
}

std::size_t LiveService::open_lock_count() {
    std::lock_guard lock(open_locks_mu_);
    return open_locks_.size();
}

std::size_t LiveService::active_upstream_count() const {
    std::lock_guard lock(upstreams_->mu);
    return upstreams_->entries.size();
}

// Returns 0 for a key without an entry.
std::uint64_t LiveService::subscriber_count(const UpstreamKey& key) const {
    std::lock_guard lock(upstreams_->mu);
    auto it = upstreams_->entries.find(key);
    return it == upstreams_->entries.end() ? 0 : it->second.subscribers;
}

// `drop` runs with the map's mutex held, so it must not call methods that take it, such as
// subscriber_count. Matching entries are moved out first and destroyed when the function returns.
void LiveService::remove_upstreams_if(
    const std::function<bool(const UpstreamKey&, const UpstreamEntry&)>& drop) {
    std::vector<UpstreamEntry> removed;
    {
        std::lock_guard lock(upstreams_->mu);
        for (auto it = upstreams_->entries.begin(); it != upstreams_->entries.end();) {
            if (drop(it->first, it->second)) {
                removed.push_back(std::move(it->second));
                it = upstreams_->entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // `removed` goes here, outside the map's mutex.
}

std::shared_ptr<RepairCell> LiveService::repair_cell(const RepairKey& key) {
    std::lock_guard lock(repairs_mu_);
    return detail::live_or_new(repairs_, key, [] { return std::make_shared<RepairCell>(); });
}

namespace hub {

// Chooses the timeframe to subscribe to when `requested` has to be built from smaller bars;
// getting `requested` itself back means no aggregation. A daily bar is built from minutes for
// crypto but stays daily elsewhere, and a five-minute or hourly one is built from minutes in both.
kx_model::Timeframe fallback_base(kx_model::Market market, kx_model::Timeframe requested) noexcept {
    using kx_model::CustomTimeframeUnit;
    using kx_model::Timeframe;
    const bool crypto = market == kx_model::Market::Crypto;
    if (!requested.is_custom()) {
        switch (requested.kind()) {
        case Timeframe::Kind::S1:
            return Timeframe::S1;
        case Timeframe::Kind::D1:
            return crypto ? Timeframe::M1 : Timeframe::D1;
        case Timeframe::Kind::W1:
        case Timeframe::Kind::Mo1:
            return requested;
        default:
            return Timeframe::M1;
        }
    }
    // Outside crypto, custom spans of a day or more are kept as requested, so the day case below
    // is reached for crypto alone.
    const bool day_or_longer = requested.duration_ms() >= day_ms;
    if (day_or_longer && !crypto) {
        return requested;
    }
    switch (requested.unit()) {
    case CustomTimeframeUnit::Second:
        return Timeframe::S1;
    case CustomTimeframeUnit::Minute:
    case CustomTimeframeUnit::Hour:
        return Timeframe::M1;
    case CustomTimeframeUnit::Day:
        // For crypto, a count of 3 days is kept as it is, while 2 days, for example, are built
        // from minutes.
        return requested.count() == 3 ? requested : Timeframe::M1;
    case CustomTimeframeUnit::Week:
        return Timeframe::W1;
    case CustomTimeframeUnit::Month:
        return Timeframe::Mo1;
    }
    return Timeframe::M1;
}

// Returns the exclusive end of a page of `count` bars, cut at `limit`. One-minute bars from 12:00
// with a limit of 12:10 give 12:03 for a count of 3 and 12:10 for a count of 20. It steps bar by
// bar because bars such as months differ in length.
std::int64_t page_end(std::int64_t start, std::int64_t limit, kx_model::Timeframe tf,
                      std::uint32_t count) noexcept {
    std::int64_t t = start;
    for (std::uint32_t i = 0; i < count; ++i) {
        t = next_bar_time(t, tf);
        if (t >= limit) {
            return limit;
        }
    }
    return t;
}

} // namespace hub
} // namespace kx_datahub
