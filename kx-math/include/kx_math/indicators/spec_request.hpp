#pragma once

// The interface's loose indicator request and the parameter readers that validate it
// into an IndicatorSpec.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kx_math/indicators/spec.hpp"
#include "kx_model/json.hpp"

namespace kx_math {

using IndicatorParams = std::map<std::string, kx_model::json::Value, std::less<>>;

// A kind and the parameter values as the user left them in the indicator editor.
struct IndicatorSpecRequest {
    IndicatorKind kind;
    IndicatorParams params; // names the kind does not know are ignored
};

// Parameter readers. An absent name or JSON null gives the default; numbers are read as
// 64-bit floats whatever their literal.
IndicatorResult<std::uint64_t> extract_int(const IndicatorParams& params, std::string_view name,
                                           std::uint64_t default_value);
IndicatorResult<std::uint64_t> extract_int_range(const IndicatorParams& params, std::string_view name,
                                                 std::uint64_t default_value, std::uint64_t min,
                                                 std::uint64_t max);
IndicatorResult<double> extract_f64(const IndicatorParams& params, std::string_view name,
                                    double default_value, double min, double max);
IndicatorResult<bool> extract_bool(const IndicatorParams& params, std::string_view name, bool default_value);
IndicatorResult<PriceSource> extract_source(const IndicatorParams& params);

} // namespace kx_math

namespace kx_model::json {

template <>
struct Codec<kx_math::IndicatorKind> {
    template <class Src>
    static void read(Src& s, kx_math::IndicatorKind& out) {
        auto kind = kx_math::IndicatorKind::from_wire_text(s.read_str("a string"));
        if (!kind) {
            s.fail(std::move(kind.error()));
        }
        out = std::move(*kind);
    }
    static void write(Writer& w, const kx_math::IndicatorKind& kind) { w.string(kind.as_wire_string()); }
};

inline constexpr Member<kx_math::IndicatorSpecRequest> indicator_spec_request_members[] = {
    field<&kx_math::IndicatorSpecRequest::kind>("kind"),
    field<&kx_math::IndicatorSpecRequest::params>("params").optional(),
};
inline constexpr RecordDesc<kx_math::IndicatorSpecRequest> indicator_spec_request_desc{
    "IndicatorSpecRequest", indicator_spec_request_members};
template <>
struct Codec<kx_math::IndicatorSpecRequest>
    : RecordCodec<kx_math::IndicatorSpecRequest, indicator_spec_request_desc> {};

} // namespace kx_model::json
