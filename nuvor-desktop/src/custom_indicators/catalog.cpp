// The operations the chart commands use: the catalog entries of the saved formulas and the
// resolution of one saved formula to a running indicator; and the ids of new indicators.

#include <utility>

#include <fmt/format.h>

#include "entry.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/custom_indicator_placement.hpp"
#include "nuvor_desktop/custom_indicators.hpp"

namespace nuvor_desktop::custom_indicators {

namespace {

// Counted before trailing underscores are removed. The longest id is then 30 characters: 3 for the
// prefix, 18 of slug, one underscore and 8 hex digits.
constexpr std::size_t kMaxSlug = 18;

// A description of blanks only counts as none; any other is given untrimmed. The view points into
// record, which must outlive it.
std::optional<std::string_view> description_of(const kx_storage::CustomIndicatorRecord& record) {
    if (kx_model::trim_unicode_space(record.description).empty())
        return std::nullopt;
    return std::string_view(record.description);
}

} // namespace

// Makes an id from the name and the time. For example, "RSI -- Fast!" at 5000 becomes
// cf_rsi_fast_1388: letters are lowered, the run of separators gives one underscore and the
// exclamation mark is dropped.
std::string generate_formula_id(std::string_view name, std::uint64_t now_ms) {
    std::string slug;
    for (const char c : name) {
        if (slug.size() >= kMaxSlug)
            break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
            slug.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c == ' ' || c == '-' || c == '_') && !slug.empty() && slug.back() != '_')
            slug.push_back('_');
        // Anything else, every byte of a non-ASCII character included, is dropped.
    }
    // An underscore is left over when the name ends in a separator or the length limit cuts just
    // after one.
    while (!slug.empty() && slug.back() == '_')
        slug.pop_back();
    // With nothing left of the name, the time alone tells ids apart and is kept whole; otherwise
    // only its low 32 bits are used, which repeat after about 49.7 days.
    if (slug.empty())
        return fmt::format("cf_{:x}", now_ms);
    return fmt::format("cf_{}_{:x}", slug, now_ms & 0xFFFF'FFFFu);
}

kx_math::IndicatorMetadata metadata_of(const kx_storage::CustomIndicatorRecord& record,
                                       const kx_math::formula::CompiledFormula& compiled) {
    return kx_math::formula::build_custom_indicator_metadata(
        record.id, record.name, record.short_name, kx_storage::is_sub_pane_placement(record.placement),
        description_of(record), compiled);
}

// Compiles each listed formula at every call and keeps the store's order. A failed listing gives
// an empty catalog, not an error.
std::vector<kx_math::IndicatorMetadata>
load_custom_indicator_catalog(kx_storage::CustomIndicatorStore& store) {
    auto records = store.list_custom_indicators();
    if (!records)
        return {};
    std::vector<kx_math::IndicatorMetadata> out;
    out.reserve(records->size());
    for (const auto& record : *records) {
        // A formula that no longer compiles stays stored but leaves the catalog.
        auto compiled = kx_math::formula::compile_formula(record.source);
        if (compiled)
            out.push_back(metadata_of(record, *compiled));
    }
    return out;
}

// Has three outcomes: an error text when the store or the formula fails, an empty optional when no
// record has the id, and otherwise the engine with its spec. A missing id is thus not an error.
tl::expected<std::optional<ResolvedCustomIndicator>, std::string>
resolve_custom_spec_and_engine(kx_storage::CustomIndicatorStore& store, std::string_view formula_id,
                               const kx_math::IndicatorParams& params) {
    auto record = store.get_custom_indicator(formula_id);
    if (!record)
        return tl::make_unexpected(record.error().message());
    if (!*record)
        return std::optional<ResolvedCustomIndicator>();
    kx_model::json::Object values(params.begin(), params.end());
    auto engine = kx_math::formula::instantiate_custom_indicator((*record)->id, (*record)->source, values);
    if (!engine)
        return tl::make_unexpected(engine.error().to_string());
    kx_math::IndicatorSpec spec = (*engine)->spec();
    return std::optional<ResolvedCustomIndicator>(
        ResolvedCustomIndicator{std::move(spec), std::move(*engine)});
}

} // namespace nuvor_desktop::custom_indicators
