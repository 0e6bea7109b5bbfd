#include "kx_model/bar.hpp"

#include <algorithm>
#include <cmath>

#include "kx_model/json_define.hpp"

namespace kx_model {

bool Bar::valid_ohlcv() const noexcept {
    if (!std::isfinite(open) || !std::isfinite(high) || !std::isfinite(low) || !std::isfinite(close) ||
        !std::isfinite(volume)) {
        return false;
    }
    return volume >= 0.0 && low <= std::min(open, close) && high >= std::max(open, close);
}

namespace {

constexpr json::Member<Bar> bar_members[] = {
    json::field<&Bar::time>("time"), json::field<&Bar::open>("open"),   json::field<&Bar::high>("high"),
    json::field<&Bar::low>("low"),   json::field<&Bar::close>("close"), json::field<&Bar::volume>("volume"),
};

constexpr json::Member<CorporateAction> corporate_action_members[] = {
    json::field<&CorporateAction::symbol_id>("symbolId"),
    json::field<&CorporateAction::ex_date_utc_ms>("exDateUtcMs"),
    json::field<&CorporateAction::dividend_per_share>("dividendPerShare"),
    json::field<&CorporateAction::split_numerator>("splitNumerator"),
    json::field<&CorporateAction::split_denominator>("splitDenominator"),
};

struct BarCheckpointCodec {
    template <class Src>
    static void read(Src& s, BarCheckpoint& out) {
        json::read_tuple(
            s, "a tuple of size 2", [&] { json::Codec<Bar>::read(s, out.first); },
            [&] { out.second = s.read_bool(); });
    }
    static void write(json::Writer& w, const BarCheckpoint& v) {
        w.begin_array();
        json::Codec<Bar>::write(w, v.first);
        w.boolean(v.second);
        w.end_array();
    }
};

} // namespace

constexpr json::RecordDesc<Bar> bar_desc{"Bar", bar_members};
constexpr json::RecordDesc<CorporateAction> corporate_action_desc{"CorporateAction",
                                                                  corporate_action_members};

template <>
struct json::Definition<Bar> : json::RecordCodec<Bar, bar_desc> {};
template <>
struct json::Definition<CorporateAction> : json::RecordCodec<CorporateAction, corporate_action_desc> {};
template <>
struct json::Definition<BarCheckpoint> : BarCheckpointCodec {};
template struct json::DeclaredCodec<Bar>;
template struct json::DeclaredCodec<CorporateAction>;
template struct json::DeclaredCodec<BarCheckpoint>;

} // namespace kx_model
