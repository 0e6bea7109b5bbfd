#include "nuvor_desktop/chart_commands.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chart_install.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/prepare.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using chart::ChartLoadError;
using LoadResult = tl::expected<kx_model::PacketBytes, ChartLoadError>;

// Walks back from a first page none of whose bars the filter keeps, page by page, until a
// page holds a kept bar, is empty or is not older. Each taken page replaces the outcome's
// bars; the load must still own its session after each one.
rt::Task<tl::expected<void, ChartLoadError>> walk_back(std::shared_ptr<AppState> state,
                                                       const FirstPageRequest& request, std::uint64_t token,
                                                       const kx_model::SymbolId& symbol,
                                                       chart::SessionFilterMode mode,
                                                       dh::history::FetchBarsOutcome& outcome) {
    const std::shared_ptr<dh::UnifiedDataHub> hub = state->hub;
    const kx_model::Timeframe tf = request.timeframe;
    for (;;) {
        const auto filter = chart::ChartSessionFilter::build(*hub, symbol, tf, mode, outcome.raw_bars);
        const auto before =
            chart::WalkBack::next_before(outcome.raw_bars, [&](std::int64_t t) { return filter.keep(t); });
        if (!before)
            co_return tl::expected<void, ChartLoadError>{};
        // Earlier pages go out at foreground priority, whatever the first fetch ran at.
        auto fetching = hub->history_page_before(symbol, tf, *before, request.limit, request.adjustment,
                                                 dh::RequestPriority::Foreground);
        auto page = co_await std::move(fetching);
        if (!page)
            co_return tl::unexpected(ChartLoadError::market(*hub, symbol, page.error()));
        if (!chart::WalkBack::takes_page(*before, page->bars))
            co_return tl::expected<void, ChartLoadError>{};
        outcome.from_cache = outcome.from_cache && page->local;
        if (outcome.reference) {
            outcome.bars = outcome.reference->adjusted(page->bars, tf, symbol.market(), request.adjustment);
        } else {
            const auto actions = hub->load_corporate_actions(symbol);
            outcome.bars = kx_math::apply_adjustment(page->bars, actions, request.adjustment);
        }
        outcome.raw_bars = std::move(page->bars);
        if (auto owned = state->chart_sessions.check_load(request.session_key, token); !owned)
            co_return tl::unexpected(ChartLoadError::load(std::move(owned.error())));
    }
}

} // namespace

std::optional<chart::BarFetchMeta> last_bar_meta(const AppState& state, std::string_view key,
                                                 std::string_view symbol_text, kx_model::Timeframe tf) {
    const auto symbol = kx_model::SymbolId::from_str(symbol_text);
    if (!symbol)
        return std::nullopt;
    const auto handle = state.chart_sessions.pane_handle(key);
    if (!handle)
        return std::nullopt;
    std::lock_guard lock((*handle)->mu);
    const chart::ChartSession& session = (*handle)->session;
    if (session.symbol != *symbol || session.timeframe != tf)
        return std::nullopt;
    return session.fetch_meta;
}

rt::Task<LoadResult> load_first_chart_page(std::shared_ptr<AppState> state, FirstPageRequest request) {
    const std::uint64_t token = state->chart_sessions.begin_load(request.session_key, state->next_id);
    auto parsed = kx_model::SymbolId::from_str(request.symbol);
    if (!parsed)
        co_return tl::unexpected(ChartLoadError::load(parsed.error().message()));
    const kx_model::SymbolId symbol = std::move(*parsed);
    const std::shared_ptr<dh::UnifiedDataHub> hub = state->hub;
    const kx_model::Timeframe tf = request.timeframe;

    const auto priority =
        request.background ? dh::RequestPriority::Background : dh::RequestPriority::Foreground;
    auto first =
        request.progressive
            ? hub->fetch_initial_bars(symbol, tf, request.limit, request.adjustment, request.force_refresh)
            : hub->fetch_bars(symbol, tf, request.limit, request.adjustment, request.force_refresh);
    auto prioritised = rt::with_priority(priority, std::move(first));
    auto fetched = co_await std::move(prioritised);
    if (!fetched)
        co_return tl::unexpected(ChartLoadError::market(*hub, symbol, fetched.error()));
    dh::history::FetchBarsOutcome outcome = std::move(*fetched);

    const bool extended = chart::extended_hours_support(*hub, symbol, tf, outcome.session_bands);
    const chart::SessionFilterMode mode = chart::first_page_filter(extended, request.regular_hours);
    if (!mode.keeps_all()) {
        auto walking = walk_back(state, request, token, symbol, mode, outcome);
        KX_CO_TRY(co_await std::move(walking));
    }

    auto install = commands::install_fetched(
        state, request.session_key, token,
        chart::HistoryRequest{symbol, tf, request.adjustment, mode, extended}, std::move(outcome));
    auto installed = co_await std::move(install);
    if (!installed)
        co_return tl::unexpected(ChartLoadError::load(std::move(installed.error())));
    co_return std::move(*installed);
}

namespace {

struct FetchBarsArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    kx_model::Timeframe timeframe;
    std::uint64_t limit = 0;
    std::optional<kx_model::AdjustmentMode> adjustment;
    std::optional<bool> force_refresh;
    std::optional<std::string> session_key;
    std::optional<bool> progressive;
    std::optional<bool> regular_hours;
    std::optional<bool> background;
};

struct LastBarMetaArgs {
    std::shared_ptr<AppState> state;
    std::optional<std::string> session_key;
    std::string symbol;
    kx_model::Timeframe timeframe;
};

} // namespace

template <>
inline constexpr auto args_table<FetchBarsArgs> =
    std::tuple{needs("state", &FetchBarsArgs::state),
               arg("symbolId", &FetchBarsArgs::symbol),
               arg("timeframe", &FetchBarsArgs::timeframe),
               arg("limit", &FetchBarsArgs::limit),
               opt("adjustment", &FetchBarsArgs::adjustment),
               opt("forceRefresh", &FetchBarsArgs::force_refresh),
               session_key("sessionKey", &FetchBarsArgs::session_key),
               opt("progressive", &FetchBarsArgs::progressive),
               opt("regularHours", &FetchBarsArgs::regular_hours),
               opt("background", &FetchBarsArgs::background)};

template <>
inline constexpr auto args_table<LastBarMetaArgs> =
    std::tuple{needs("state", &LastBarMetaArgs::state),
               session_key("sessionKey", &LastBarMetaArgs::session_key),
               arg("symbolId", &LastBarMetaArgs::symbol), arg("timeframe", &LastBarMetaArgs::timeframe)};

void register_chart_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<FetchBarsArgs>(
        "fetch_bars_binary",
        [](std::shared_ptr<Invocation>, FetchBarsArgs args) -> rt::Task<Outcome<IpcReply>> {
            FirstPageRequest request;
            request.symbol = std::move(args.symbol);
            request.timeframe = args.timeframe;
            // The hub takes at most 50,000 bars; a larger count asks for that many.
            request.limit = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(args.limit, std::numeric_limits<std::uint32_t>::max()));
            request.adjustment = args.adjustment.value_or(kx_model::AdjustmentMode::None);
            request.force_refresh = args.force_refresh.value_or(false);
            request.session_key = args.session_key.value_or(std::string(chart::kDefaultSessionKey));
            request.progressive = args.progressive.value_or(false);
            request.regular_hours = args.regular_hours;
            request.background = args.background.value_or(false);

            auto loading = load_first_chart_page(std::move(args.state), std::move(request));
            auto loaded = co_await std::move(loading);
            if (!loaded)
                co_return tl::unexpected(IpcReply::reject_json(loaded.error().to_json()));
            co_return IpcReply::bytes(std::string(loaded->begin(), loaded->end()));
        });

    dispatcher.add_sync<LastBarMetaArgs>("fetch_last_bar_meta", [](Invocation&, LastBarMetaArgs args) {
        const auto meta =
            last_bar_meta(*args.state, args.session_key.value_or(std::string(chart::kDefaultSessionKey)),
                          args.symbol, args.timeframe);
        return Outcome<IpcReply>(IpcReply::json(meta ? meta->to_json() : std::string("null")));
    });
}

} // namespace nuvor_desktop
