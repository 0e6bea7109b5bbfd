/*
 * Turns a plan signal into notification text, submits the notification, and leads a tap on it back
 * to the signal's history item. submit_notification stores that item as JSON in the request's
 * extras. focus_notification reads it back, parks it in a PendingPlanFocus and emits an event to
 * the window, and take_plan_focus then hands the item over once. The item and the event travel
 * separately, so the slot has to be filled before the event goes out.
 */
#include "nuvor_desktop/plan_monitor/announcement.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace nuvor_desktop::plan_commands {

namespace {

using kx_rules::SignalKind;

// The shortest decimal that reads back as the same double, never with an exponent: 100, 0.5,
// 0.0000001.
std::string number_text(double value) {
    // The shortest fixed form of a finite double stays under 330 characters, even near the
    // smallest ones, so 400 leave room and the error branch is only a guard.
    std::array<char, 400> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc())
        return fmt::format("{}", value);
    return std::string(buf.data(), end);
}

// Sign always shown, two decimals; an exact zero reads "+0.00".
std::string profit_text(double value) {
    // Adding 0.0 turns -0.0 into +0.0. A small loss keeps its sign: -0.001 reads "-0.00".
    return fmt::format("{:+.2f}", value + 0.0);
}

std::string_view kind_label(const kx_rules::Signal& s) {
    switch (s.kind) {
    case SignalKind::Entry:
        return s.side == kx_rules::Side::Short ? "做空首仓 · Short entry" : "做多首仓 · Long entry";
    case SignalKind::ScaleIn:
        return "分批加仓 · Scale-in";
    case SignalKind::StopLoss:
        return "止损 · SL";
    case SignalKind::TakeProfit:
        return "止盈 · TP";
    case SignalKind::ExitIndeterminate:
        return "退出顺序不明 · Exit order unknown";
    }
    return "";
}

bool adds(SignalKind kind) {
    return kind == SignalKind::Entry || kind == SignalKind::ScaleIn;
}

std::string price_part(const kx_rules::Signal& s) {
    // A touch exit shows the threshold first and the sampled price beside it: threshold 100 and
    // price 99.7 give "@ 100 (采样 99.7)".
    if (s.exit_threshold && s.exit_mode == kx_rules::ExitMode::Touch)
        return fmt::format("@ {} (采样 {})", number_text(*s.exit_threshold), number_text(s.price));
    // An entry or scale-in with a threshold shows that instead of the signal's price; the
    // remaining cases fall through to the price.
    if (s.exit_threshold && adds(s.kind))
        return fmt::format("@ {}", number_text(*s.exit_threshold));
    return fmt::format("@ {}", number_text(s.price));
}

std::string quantity_part(const kx_rules::Signal& s) {
    // Both quantities are needed; with either absent the body simply ends after the price.
    if (!s.qty || !s.position_qty_after)
        return {};
    if (adds(s.kind) && s.avg_entry_after)
        return fmt::format(" · +{} 股 → 持仓 {} 股 (均价 {})", number_text(*s.qty),
                           number_text(*s.position_qty_after), number_text(*s.avg_entry_after));
    if (s.kind == SignalKind::StopLoss || s.kind == SignalKind::TakeProfit) {
        // Without a realised profit the closing part stops after the remaining quantity, rather
        // than showing a zero.
        const std::string profit = s.realized_pnl_delta ? " · " + profit_text(*s.realized_pnl_delta) : "";
        return fmt::format(" · 平 {} 股 (余 {}){}", number_text(*s.qty), number_text(*s.position_qty_after),
                           profit);
    }
    return {};
}

} // namespace

std::string signal_title(const kx_rules::Signal& signal) {
    return fmt::format("{} · {}", kind_label(signal), signal.name);
}

std::string signal_body(const kx_rules::Signal& signal) {
    return fmt::format("{} · {} · {} {}{}", signal.scope.symbol.code(), signal.scope.symbol.exchange(),
                       signal.scope.timeframe.as_str(), price_part(signal), quantity_part(signal));
}

std::optional<std::string> signal_sound(const kx_rules::Sound& sound) {
    switch (sound.kind) {
    case kx_rules::Sound::Kind::Silent:
        return std::nullopt;
    case kx_rules::Sound::Kind::Default:
        return "default";
    case kx_rules::Sound::Kind::Bell:
        return "Ping";
    case kx_rules::Sound::Kind::Glass:
        return "Glass";
    case kx_rules::Sound::Kind::Custom:
        return sound.custom_name;
    }
    return std::nullopt;
}

tl::expected<void, std::string> submit_notification(Platform& app, const std::string& title,
                                                    const std::string& body,
                                                    const std::optional<std::string>& sound,
                                                    const kx_storage::HistoryItem* item) {
    const auto permission = app.notification_permission();
    if (!permission)
        return tl::unexpected(permission.error());
    if (*permission == NotificationPermission::Denied)
        return tl::unexpected(std::string(kPermissionDeniedText));
    // Any state other than Denied or Granted ends here with its own text, so a caller can tell a
    // refusal from a missing authorisation.
    if (*permission != NotificationPermission::Granted)
        return tl::unexpected(std::string(kNotAuthorisedText));
    NotificationRequest request{title, body, sound, {}};
    // Without an item the notification still goes out, but a tap on it finds no extra and
    // focus_notification stops there.
    if (item != nullptr) {
        auto json = kx_model::json::try_to_text(*item);
        if (!json)
            return tl::unexpected(json.error().to_string());
        request.extra.emplace(std::string(kSignalExtraKey), std::move(*json));
    }
    return app.notify(request);
}

// The slot holds one item: a second put before a take replaces the first.
void PendingPlanFocus::put(kx_storage::HistoryItem item) {
    std::lock_guard lock(mu_);
    item_ = std::move(item);
}

std::optional<kx_storage::HistoryItem> PendingPlanFocus::take() {
    std::lock_guard lock(mu_);
    // Reading and emptying happen under one lock, so two callers can't both receive the item.
    return std::exchange(item_, std::nullopt);
}

void focus_notification(Platform& app, PendingPlanFocus& pending, const NotificationAction& action) {
    if (action.id != kTapActionId)
        return;
    const auto extra = action.extra.find(std::string(kSignalExtraKey));
    if (extra == action.extra.end())
        return;
    auto item = kx_model::json::from_text<kx_storage::HistoryItem>(extra->second);
    if (!item)
        return;
    const std::string main(kFocusWindow);
    const auto labels = app.window_labels();
    // Checked before the put, so no item is left waiting for a window that isn't there.
    if (std::find(labels.begin(), labels.end(), main) == labels.end())
        return;
    pending.put(std::move(*item));
    (void)app.show_window(main);
    (void)app.unminimize_window(main);
    (void)app.focus_window(main);
    // The event carries no data; the item waits in the slot. Failures of the window calls above
    // are ignored and don't hold the event back.
    app.emit_to(main, kPlanFocusEvent, "null");
}

std::optional<kx_storage::HistoryItem> take_plan_focus(std::string_view window, PendingPlanFocus& pending) {
    // A call for another window returns before the take and so leaves the item in place.
    if (window != kFocusWindow)
        return std::nullopt;
    return pending.take();
}

} // namespace nuvor_desktop::plan_commands
