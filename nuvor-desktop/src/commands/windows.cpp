/*
 * Opens, lists, focuses, closes and retitles the windows of the desktop shell on request. Opening
 * is asynchronous: the handler parses the symbol, draws a window number, builds a WindowSpec and
 * posts the creation to the main loop, then waits on a one-shot channel for the outcome. The other
 * four call Platform directly and answer at once. Three of them look the label up with is_open and
 * differ in how they treat a missing window: focusing rejects it, while closing and retitling
 * count it as done.
 */
#include <memory>
#include <string>
#include <utility>

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/window_commands.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;

struct OpenDetachedArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<AppState> state;
    std::string symbol;
    kx_model::Timeframe timeframe;
    kx_model::LinkGroup link_group = kx_model::LinkGroup::None;
    std::optional<kx_model::AdjustmentMode> adjustment;
    std::optional<kx_model::PriceScaleMode> scale;
    std::optional<bool> regular_hours;
    std::optional<std::string> magnet;
};

struct ListWindowsArgs {
    std::shared_ptr<Platform> app;
};

// The label may name any window: these commands act on other windows by design.
struct WindowLabelArgs {
    std::shared_ptr<Platform> app;
    std::string label;
};

struct SetTitleArgs : WindowLabelArgs {
    std::string title;
};

} // namespace

template <>
inline constexpr auto args_table<OpenDetachedArgs> =
    std::tuple{needs("app", &OpenDetachedArgs::app),
               needs("state", &OpenDetachedArgs::state),
               arg("symbolId", &OpenDetachedArgs::symbol),
               arg("timeframe", &OpenDetachedArgs::timeframe),
               arg("linkGroup", &OpenDetachedArgs::link_group),
               opt("adjustment", &OpenDetachedArgs::adjustment),
               opt("scaleMode", &OpenDetachedArgs::scale),
               opt("regularHours", &OpenDetachedArgs::regular_hours),
               opt("magnetMode", &OpenDetachedArgs::magnet)};

template <>
inline constexpr auto args_table<ListWindowsArgs> = std::tuple{needs("app", &ListWindowsArgs::app)};

template <>
inline constexpr auto args_table<WindowLabelArgs> =
    std::tuple{needs("app", &WindowLabelArgs::app), arg("label", &WindowLabelArgs::label)};

// Reuses the two rows of WindowLabelArgs, whose fields SetTitleArgs inherits, and adds the title.
// The specialisation for WindowLabelArgs must therefore stand above this one.
template <>
inline constexpr auto args_table<SetTitleArgs> =
    std::tuple_cat(args_table<WindowLabelArgs>, std::tuple{arg("title", &SetTitleArgs::title)});

namespace {

// Asks the shell for its current labels at every call and compares them exactly, so no list of
// open windows has to be kept in step here.
bool is_open(Platform& app, const std::string& label) {
    for (const std::string& l : app.window_labels()) {
        if (l == label)
            return true;
    }
    return false;
}

rt::Task<Outcome<IpcReply>> open_detached(std::shared_ptr<Invocation>, OpenDetachedArgs a) {
    // Parsed before a number is taken, so a symbol that is refused uses none up.
    auto symbol = kx_model::SymbolId::from_str(a.symbol);
    if (!symbol)
        co_return rejection(symbol.error().message());
    // The number is used up even when the window cannot be made.
    const WindowSpec spec = detached_window_spec(
        a.state->take_window_number(), {std::move(*symbol), a.timeframe, a.link_group, a.adjustment, a.scale,
                                        a.regular_hours.value_or(false), std::move(a.magnet)});
    using Created = tl::expected<void, std::string>;
    auto [tx, rx] = rt::oneshot<Created>();
    // The shell makes windows on its loop's thread; the reply waits for it there.
    auto sender = std::make_shared<rt::OneShotSender<Created>>(std::move(tx));
    // The closure runs later on the loop's thread, so it holds its own copies of the pointers and
    // of spec, which the reply below still needs. The sender is shared so that the closure can be
    // copied.
    a.app->post_to_main([app = a.app, spec, sender] { sender->send(app->create_window(spec)); });
    auto created = co_await rx.recv();
    // Two failures are told apart: here the sender went away without sending an answer; below, the
    // creation ran and reported why no window was made.
    if (!created)
        co_return rejection("the window shell has stopped");
    if (!*created)
        co_return rejection(created->error());
    co_return json_reply(kx_model::WindowSummary{spec.label, spec.title, false});
}

Outcome<IpcReply> list_windows(Invocation&, ListWindowsArgs a) {
    return json_reply(open_window_summaries(*a.app));
}

Outcome<IpcReply> focus(Invocation&, WindowLabelArgs a) {
    if (!is_open(*a.app, a.label))
        return rejection(fmt::format("window '{}' not found", a.label));
    (void)a.app->unminimize_window(a.label);
    // The result of unminimizing above is ignored; this call alone decides whether the command
    // succeeds.
    if (!a.app->focus_window(a.label))
        return rejection(fmt::format("window '{}' could not be focused", a.label));
    return null_reply();
}

Outcome<IpcReply> close_detached(Invocation&, WindowLabelArgs a) {
    // Tested before is_open, so the main window is refused in every case instead of being reported
    // as already gone.
    if (a.label == kMainWindowLabel)
        return rejection("cannot close main window via close_detached_window");
    // A window already gone is no error. Its clean-up runs when the shell reports it destroyed.
    if (!is_open(*a.app, a.label))
        return null_reply();
    if (!a.app->close_window(a.label))
        return rejection(fmt::format("window '{}' could not be closed", a.label));
    return null_reply();
}

// The main window is not excluded here, unlike in close_detached.
Outcome<IpcReply> set_title(Invocation&, SetTitleArgs a) {
    if (!is_open(*a.app, a.label))
        return null_reply();
    if (!a.app->set_window_title(a.label, a.title))
        return rejection(fmt::format("the title of window '{}' could not be set", a.label));
    return null_reply();
}

} // namespace

void register_window_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<OpenDetachedArgs>("open_detached_window", open_detached);
    dispatcher.add_sync<ListWindowsArgs>("list_open_windows", list_windows);
    dispatcher.add_sync<WindowLabelArgs>("focus_window", focus);
    dispatcher.add_sync<WindowLabelArgs>("close_detached_window", close_detached);
    dispatcher.add_sync<SetTitleArgs>("set_window_title", set_title);
}

} // namespace nuvor_desktop
