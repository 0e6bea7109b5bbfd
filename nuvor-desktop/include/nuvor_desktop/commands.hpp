#pragma once

// The table of every IPC command of the core: its argument keys, the registered values and
// handles its handler reads, whether it runs on the calling thread or as a task, and whether it
// answers with JSON or raw bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvor_desktop {

enum class Kind : std::uint8_t { Sync, Async };
enum class ReplyForm : std::uint8_t { Json, Raw };

// What a handler reads besides its arguments.
enum Reads : std::uint16_t {
    kNone = 0,
    kApp = 1 << 0,
    kWindow = 1 << 1,
    kAppState = 1 << 2,
    kStartupStorage = 1 << 3,
    kStore = 1 << 4,
    kPlanMonitor = 1 << 5,
    kSavedDownloads = 1 << 6,
    kPendingPlanFocus = 1 << 7,
};
constexpr Reads operator|(Reads a, Reads b) {
    return static_cast<Reads>(unsigned(a) | unsigned(b));
}

struct CommandSpec {
    std::string_view name;
    std::span<const std::string_view> keys;
    Reads reads;
    Kind kind;
    ReplyForm reply;
    int served_by; // the subsystem that owns the handler
    bool raw_body; // takes a raw body with headers instead of keys
};

// All commands, in table order.
std::span<const CommandSpec> command_table();

// The command of that exact name (case-sensitive); a name outside 12..31 bytes is rejected
// without comparing text.
const CommandSpec* find_command(std::string_view name) noexcept;

} // namespace nuvor_desktop
