/*
 * Answers the get_adjustment_scale command with the JSON that ties drawings to a chart's price
 * adjustment. A request is parsed and routed by market: crypto gets a JSON null, a Cn symbol first
 * asks the hub for its own scale, and other symbols, or a Cn symbol the hub has no scale for, get
 * one computed from stored corporate actions. The pane's chart session supplies the bars in view
 * when it shows the same symbol and timeframe. Those bars are copied out under the session's
 * mutex, so no lock is held while a coroutine waits on the hub or the store.
 */
#include "nuvor_desktop/adjustment_scale.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx_datahub/hub.hpp"
#include "kx_math/action_basis.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_model::AdjustmentMode;
using kx_model::Bar;

struct AdjustmentScaleArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    kx_model::Timeframe timeframe;
    AdjustmentMode adjustment = AdjustmentMode::None;
    std::optional<std::string> session_key;
    // Read on the Cn path alone; when absent, the session's last raw bar time stands in for it.
    std::optional<std::int64_t> as_of_utc_ms;
};

// What the pane's chart session says about the request, when it shows the same symbol and
// timeframe.
struct MatchedSession {
    // Unset when the session matches but holds no raw bars.
    std::optional<std::int64_t> last_raw_time;
    std::vector<Bar> raw_bars;
};

// Gives nothing both for an unknown pane and for a pane that shows something else, so a daily
// request against a 5-minute chart is handled as if there were no chart.
std::optional<MatchedSession> matched_session(const AppState& state, std::string_view key,
                                              const kx_model::SymbolId& symbol, kx_model::Timeframe tf) {
    const auto handle = state.chart_sessions.pane_handle(key);
    if (!handle)
        return std::nullopt;
    std::lock_guard lock((*handle)->mu);
    const chart::ChartSession& s = (*handle)->session;
    if (s.symbol != symbol || s.timeframe != tf)
        return std::nullopt;
    MatchedSession out;
    if (!s.raw_bars.empty())
        out.last_raw_time = s.raw_bars.back().time;
    out.raw_bars = s.raw_bars;
    return out;
}

// The native form: the history's members with "basis" after "through".
std::string native_json(const kx_datahub::UnifiedDataHub::DrawingAdjustment& native) {
    json::Value history = json::to_value(native.history);
    // Moves the value out of the local history, so each key may be asked for once. A key that is
    // not found gives a default json::Value.
    const auto member = [&](std::string_view key) -> json::Value {
        for (auto& [k, v] : history.as_object())
            if (k == key)
                return std::move(v);
        return {};
    };
    json::Object out;
    out.emplace_back("through", member("through"));
    out.emplace_back("basis", native.basis ? json::to_value(*native.basis) : json::Value());
    out.emplace_back("forward", member("forward"));
    out.emplace_back("forwardQuotes", member("forwardQuotes"));
    out.emplace_back("raw", member("raw"));
    out.emplace_back("precision", member("precision"));
    return json::to_text(json::Value(std::move(out)));
}

using Reply = rt::Task<Outcome<IpcReply>>;

// The dated bases built from the stored corporate actions, in the native form: the forward
// basis carries the QFQ factor and the HFQ basis the HFQ factor of the chart's window.
Reply action_scale(std::shared_ptr<AppState> state, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                   AdjustmentMode adjustment, std::optional<std::vector<Bar>> window) {
    const auto hub = state->hub;
    // An adapter with a daily reference serves HFQ bars of its own; drawings show at their prices.
    const bool own_hfq = adjustment == AdjustmentMode::Hfq && hub->current_reference(symbol);

    auto reading = rt::spawn_blocking([hub, symbol] { return hub->load_corporate_actions(symbol); });
    auto actions = co_await std::move(reading);
    if (!actions)
        co_return rejection(actions.error());

    std::vector<Bar> daily;
    std::vector<Bar> in_view;
    // Without corporate actions the provider lookup and the daily history are skipped: the basis
    // is then computed from an empty daily list and the session's window, or from two empty lists
    // when there is no window either.
    if (!actions->empty()) {
        const auto provider = hub->provider_for(symbol);
        if (!provider)
            co_return rejection(provider.error().message());
        const auto bars = state->bars;
        // Only emptiness matters here, so a limit of 2 bars is enough. A store error counts as
        // having no daily bars and leads to the fetch below.
        auto checking = rt::spawn_blocking([bars, provider = *provider, symbol] {
            const auto stored = bars->load_bars(provider, symbol, kx_model::Timeframe::D1, 2);
            return stored && !stored->empty();
        });
        auto has_daily = co_await std::move(checking);
        if (!has_daily || !*has_daily) {
            // Fills the store with the symbol's daily history; what it brings or fails is not ours.
            auto filling =
                hub->fetch_bars(symbol, kx_model::Timeframe::D1, 5000, AdjustmentMode::None, false);
            (void)co_await std::move(filling);
        }
        auto loading =
            rt::spawn_blocking([bars, provider = *provider, symbol, tf, window = std::move(window)] {
                // Store errors count as empty lists here.
                const auto load = [&](kx_model::Timeframe t) {
                    auto stored = bars->load_bars(provider, symbol, t, 10000);
                    return stored ? std::move(*stored) : std::vector<Bar>{};
                };
                // A window that is present but empty is used as it is; the store is read for the
                // chart's timeframe only when no session matched.
                return std::pair{load(kx_model::Timeframe::D1), window ? *window : load(tf)};
            });
        auto loaded = co_await std::move(loading);
        if (!loaded)
            co_return rejection(loaded.error());
        daily = std::move(loaded->first);
        in_view = std::move(loaded->second);
    } else if (window) {
        in_view = std::move(*window);
    }

    auto computing = rt::spawn_blocking(
        [daily = std::move(daily), in_view = std::move(in_view), actions = std::move(*actions)] {
            return kx_math::action_drawing_basis(daily, in_view, actions);
        });
    auto computed = co_await std::move(computing);
    if (!computed)
        co_return rejection(computed.error());
    // The basis stays unset for AdjustmentMode::None. With an HFQ factor of 2.5, an HFQ request
    // gets {2.5, 0.0}, but {1.0, 0.0} when the symbol has a daily reference, because its bars
    // already carry the adjustment.
    kx_datahub::UnifiedDataHub::DrawingAdjustment scale{std::move(computed->history), std::nullopt};
    if (adjustment == AdjustmentMode::Qfq)
        scale.basis = kx_model::DrawingPriceBasis{computed->qfq_factor, 0.0};
    else if (adjustment == AdjustmentMode::Hfq)
        scale.basis = kx_model::DrawingPriceBasis{own_hfq ? 1.0 : computed->hfq_factor, 0.0};
    co_return IpcReply::json(native_json(scale));
}

Reply adjustment_scale(AdjustmentScaleArgs args) {
    auto symbol = kx_model::SymbolId::from_str(args.symbol);
    if (!symbol)
        co_return rejection(symbol.error().message());
    const std::string key = args.session_key.value_or(std::string(chart::kDefaultSessionKey));
    if (symbol->market() == kx_model::Market::Crypto)
        co_return IpcReply::json("null");

    if (symbol->market() == kx_model::Market::Cn) {
        std::optional<std::int64_t> as_of = args.as_of_utc_ms;
        // The time can still be unset after this, when no session matches or the matching one has
        // no raw bars; the hub is then asked without one.
        if (!as_of)
            if (auto session = matched_session(*args.state, key, *symbol, args.timeframe))
                as_of = session->last_raw_time;
        auto asking = args.state->hub->drawing_adjustment(*symbol, as_of, args.adjustment);
        auto native = co_await std::move(asking);
        if (!native)
            co_return rejection(native.error().message());
        // A failed call rejects the request above, while a successful call with no scale falls
        // through to the corporate actions.
        if (*native)
            co_return IpcReply::json(native_json(**native));
    }

    // The session is looked up again because it may have changed during the wait on the hub. This
    // must come before args.state is moved into action_scale.
    std::optional<std::vector<Bar>> window;
    if (auto session = matched_session(*args.state, key, *symbol, args.timeframe))
        window = std::move(session->raw_bars);
    auto scaling =
        action_scale(std::move(args.state), *symbol, args.timeframe, args.adjustment, std::move(window));
    co_return co_await std::move(scaling);
}

} // namespace

// The specialization sits outside the unnamed namespace, in the namespace of its template, and
// must precede the add_async call that uses it.
template <>
inline constexpr auto args_table<AdjustmentScaleArgs> =
    std::tuple{needs("state", &AdjustmentScaleArgs::state),
               arg("symbolId", &AdjustmentScaleArgs::symbol),
               arg("timeframe", &AdjustmentScaleArgs::timeframe),
               arg("adjustment", &AdjustmentScaleArgs::adjustment),
               session_key("sessionKey", &AdjustmentScaleArgs::session_key),
               opt("asOfUtcMs", &AdjustmentScaleArgs::as_of_utc_ms)};

void register_adjustment_scale_command(Dispatcher& dispatcher) {
    dispatcher.add_async<AdjustmentScaleArgs>("get_adjustment_scale",
                                              [](std::shared_ptr<Invocation>, AdjustmentScaleArgs args) {
                                                  return adjustment_scale(std::move(args));
                                              });
}

} // namespace nuvor_desktop
