#pragma once

// What happens when windows close, reopen or go away, and the tray icon from which the hidden
// main window comes back or the program quits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

inline constexpr std::string_view kMainWindow = "main";

// The number of stored plans that are enabled and not completed, as the plan monitor counts
// them; registered by the plan layer. Read without a lock.
class ActivePlanCount {
public:
    virtual ~ActivePlanCount() = default;
    virtual std::uint64_t active_plan_count() const = 0;
};

inline constexpr std::string_view kTrayId = "nuvor-tray";
inline constexpr std::string_view kTrayTooltip = "Nuvor \u00b7 Local-First Trading Terminal";
inline constexpr std::string_view kTrayShow = "tray-show";
inline constexpr std::string_view kTrayQuit = "tray-quit";
inline constexpr std::string_view kHiddenNoticeTitle = "Nuvor";
inline constexpr std::string_view kHiddenNoticeBody = "\u6d3b\u8dc3\u4ea4\u6613\u8ba1\u5212\u4ecd\u5728\u540e"
                                                      "\u53f0\u6258\u76d8\u76d1\u63a7\u4e2d \u00b7 Active "
                                                      "trade plans remain monitored in the system tray";

// The tray icon, its menu of "tray-show" and "tray-quit".
TraySpec tray_spec();

// Shows, unminimises and focuses "main", each whatever became of the one before.
void show_main_window(Platform& platform);

// Installs the tray icon: "tray-show" and an activation of the icon show the main window,
// "tray-quit" exits with code 0. A tray that cannot be made is left out silently.
void install_system_tray(Platform& platform);

// The window-event and run-event handlers. The hide-to-tray flag is set the first time the
// main window hides to the tray and stays set for the run.
class WindowEvents {
public:
    // Notices are shown from the blocking pool of `executor`'s runtime.
    explicit WindowEvents(kx_datahub::rt::Executor executor) : executor_(std::move(executor)) {}

    // A close request; true when the close is prevented (the main window hid to the tray).
    bool close_requested(Platform& platform, const std::string& label);
    // A window was destroyed: releases what it held; the main window takes every other window
    // with it.
    void destroyed(Platform& platform, const std::string& label);
    // The desktop asked to bring the running program back.
    void reopen(Platform& platform) { show_main_window(platform); }

    bool hidden_to_tray() const noexcept { return hidden_to_tray_->load(); }

private:
    kx_datahub::rt::Executor executor_;
    std::shared_ptr<std::atomic<bool>> hidden_to_tray_ = std::make_shared<std::atomic<bool>>(false);
};

// Shows the hidden-to-tray notice later, from the blocking pool, when the desktop shows this
// program's notifications; returns at once.
void notify_hidden_to_tray_once(Platform& platform, const kx_datahub::rt::Executor& executor);

} // namespace nuvor_desktop
