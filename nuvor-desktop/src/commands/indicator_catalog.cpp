// list_indicators: every indicator the user can add, as the picker, the settings dialog and the
// indicator titles read them: the built-in catalog in its own order, then the saved formulas
// that compile. indicator_warmup_bars: how many bars a chart's indicators need before their
// first valid value. Both run on the calling thread; the saved formulas are read from the store
// and compiled on every call.

#include <algorithm>
#include <variant>

#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/registry.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/custom_indicators.hpp"

namespace nuvor_desktop {

namespace {

struct CatalogArgs {
    // Gives access to the store of saved formulas, whose pointer may be null.
    std::shared_ptr<AppState> state;
};

struct WarmupArgs {
    std::shared_ptr<AppState> state;
    std::vector<kx_math::IndicatorSpecRequest> specs;
};

} // namespace

template <>
inline constexpr auto args_table<CatalogArgs> = std::tuple{needs("state", &CatalogArgs::state)};

template <>
inline constexpr auto args_table<WarmupArgs> =
    std::tuple{needs("state", &WarmupArgs::state), arg("specs", &WarmupArgs::specs)};

// Picks the bar count by the kind of indicator. std::visit requires that Warmup can be called with
// every alternative of the variant, so a new kind does not compile until it is handled here.
std::uint64_t indicator_warmup(const kx_math::IndicatorSpec& spec) {
    namespace s = kx_math::spec;
    struct Warmup {
        // One window plus 5 bars: a period of 20 gives 25.
        std::uint64_t operator()(const s::Sma& v) const { return v.period + 5; }
        std::uint64_t operator()(const s::Wma& v) const { return v.period + 5; }
        std::uint64_t operator()(const s::Boll& v) const { return v.period + 5; }
        std::uint64_t operator()(const s::Donchian& v) const { return v.period + 5; }
        std::uint64_t operator()(const s::Vol& v) const { return v.ma_period + 5; }
        // An exponential average carries earlier bars forward without a fixed cut-off, so one
        // period is not enough for it to settle: a period of 14 gives 4 * 14 + 20 = 76.
        std::uint64_t operator()(const s::Ema& v) const { return 4 * v.period + 20; }
        std::uint64_t operator()(const s::Rsi& v) const { return 4 * v.period + 20; }
        std::uint64_t operator()(const s::Atr& v) const { return 4 * v.period + 20; }
        std::uint64_t operator()(const s::Supertrend& v) const { return 4 * v.period + 20; }
        std::uint64_t operator()(const s::Kdj& v) const { return 4 * v.period + 30; }
        std::uint64_t operator()(const s::Adx& v) const { return 6 * v.period + 20; }
        // The signal line is computed from the MACD line, so the two lengths add up: slow 26 and
        // signal 9 give 4 * 35 + 20 = 160. The fast length plays no part.
        std::uint64_t operator()(const s::Macd& v) const { return 4 * (v.slow + v.signal) + 20; }
        // The longest of the four decides, in whatever order they are set: 8, 13, 21 and 55 give 4
        // * 55 + 20 = 240.
        std::uint64_t operator()(const s::EmaRibbon& v) const {
            return 4 * std::max({v.fast, v.mid1, v.mid2, v.slow}) + 20;
        }
        // A period of 0 counts as 1 and gives 6 bars.
        std::uint64_t operator()(const s::Rs& v) const { return std::max<std::uint64_t>(v.ma_period, 1) + 5; }
        // The kinds that follow with an unnamed parameter ask for a fixed number of bars, whatever
        // their settings.
        std::uint64_t operator()(const s::Vwap&) const { return 5000; }
        std::uint64_t operator()(const s::Obv&) const { return 5000; }
        std::uint64_t operator()(const s::SessionHl&) const { return 500; }
        std::uint64_t operator()(const s::Fvg&) const { return 200; }
        // The lower limit of 200 holds up to a swing length of 12 (8 * 12 + 100 = 196); from 13 on
        // the formula takes over with 204.
        std::uint64_t operator()(const s::Smc& v) const {
            return std::max<std::uint64_t>(8 * v.swing_length + 100, 200);
        }
        // The count comes with the resolved formula's spec and is not worked out here.
        std::uint64_t operator()(const s::Custom& v) const { return v.recommended_warmup; }
    };
    return std::visit(Warmup{}, spec.variant());
}

tl::expected<std::uint64_t, std::string>
indicator_warmup_bars(kx_storage::CustomIndicatorStore* store,
                      std::span<const kx_math::IndicatorSpecRequest> requests) {
    // The largest need covers the smaller ones, so the counts are not added: an SMA and an EMA of
    // period 20 need 25 and 100 bars, and the result is 100. An empty list gives 0.
    std::uint64_t most = 0;
    for (const auto& request : requests) {
        if (request.kind.tag == kx_math::IndicatorKindTag::Custom) {
            // Without a database, or for a formula that is gone or fails, nothing is added.
            if (!store)
                continue;
            auto resolved = custom_indicators::resolve_custom_spec_and_engine(*store, request.kind.custom_id,
                                                                              request.params);
            // Two checks: the lookup must have succeeded, and it must have found a formula.
            if (resolved && *resolved)
                most = std::max(most, indicator_warmup((*resolved)->spec));
            continue;
        }
        // A built-in request that is not valid fails the whole call with its message, whereas a
        // saved formula that cannot be resolved is skipped.
        auto spec = kx_math::IndicatorSpec::from_request(request);
        if (!spec)
            return tl::make_unexpected(spec.error().message());
        most = std::max(most, indicator_warmup(*spec));
    }
    return most;
}

// Without a store the catalog is the built-in entries alone. With one, both parts go through the
// same writer into a single array, so a reader cannot see where the saved formulas begin except by
// the entries themselves.
std::string indicator_catalog_json(kx_storage::CustomIndicatorStore* store) {
    // The built-in part never changes: its entries are built once.
    static const std::vector<kx_math::IndicatorMetadata> builtins = kx_math::IndicatorRegistry::catalog();
    if (!store)
        return kx_math::metadata_json(builtins);
    const auto saved = custom_indicators::load_custom_indicator_catalog(*store);
    kx_model::json::Writer w(kx_model::json::FloatForm::Wide);
    w.begin_array();
    for (const auto& entry : builtins)
        kx_math::write_json(w, entry);
    for (const auto& entry : saved)
        kx_math::write_json(w, entry);
    w.end_array();
    return w.take();
}

void register_indicator_catalog_commands(Dispatcher& dispatcher) {
    // The store is passed as a raw pointer, which may be null; the arguments hold the state, and
    // so the store, until this synchronous call returns.
    dispatcher.add_sync<CatalogArgs>("list_indicators", [](Invocation&, CatalogArgs a) -> Outcome<IpcReply> {
        return IpcReply::json(indicator_catalog_json(a.state->sqlite.get()));
    });
    dispatcher.add_sync<WarmupArgs>("indicator_warmup_bars",
                                    [](Invocation&, WarmupArgs a) -> Outcome<IpcReply> {
                                        auto bars = indicator_warmup_bars(a.state->sqlite.get(), a.specs);
                                        if (!bars)
                                            return rejection(bars.error());
                                        // Plain decimal digits are already valid JSON, so the
                                        // number needs no encoder.
                                        return IpcReply::json(std::to_string(*bars));
                                    });
}

} // namespace nuvor_desktop
