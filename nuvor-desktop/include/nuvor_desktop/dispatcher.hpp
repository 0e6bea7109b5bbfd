#pragma once

// The one handler of every IPC call: finds the command in the table and runs its registered
// handler, on the calling thread for a synchronous command, as a task for an asynchronous one.
// A command whose handler is not registered is not handled, and the shell answers
// "Command {} not found".

#include <functional>
#include <memory>
#include <unordered_map>

#include "nuvor_desktop/commands.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

class Dispatcher {
public:
    using SyncHandler = std::function<Outcome<IpcReply>(Invocation&)>;
    // Starts the command's work and returns at once; the work calls `finish` on the invocation
    // exactly once, later, from any thread.
    using AsyncStarter = std::function<void(std::shared_ptr<Invocation>)>;

    Dispatcher(std::shared_ptr<const StateRegistry> states, std::shared_ptr<ChannelSink> sink)
        : states_(std::move(states)), sink_(std::move(sink)) {}

    // Registers the handler of a command of the table; throws std::logic_error for a name that
    // is not in the table or a handler of the other kind.
    void add_sync(std::string_view name, SyncHandler handler);
    void add_async(std::string_view name, AsyncStarter starter);

    bool has_handler(std::string_view name) const;

    // Runs the call; false when no handler serves it (the call is then untouched).
    bool dispatch(CommandCall& call);
    // Runs the call, answering an unhandled one with "Command {} not found".
    void dispatch_or_reject(CommandCall call);

private:
    struct Entry {
        const CommandSpec* spec;
        SyncHandler sync;
        AsyncStarter async;
    };
    const CommandSpec& checked(std::string_view name, Kind kind) const;

    std::shared_ptr<const StateRegistry> states_;
    std::shared_ptr<ChannelSink> sink_;
    std::unordered_map<std::string_view, Entry> handlers_;
};

} // namespace nuvor_desktop
