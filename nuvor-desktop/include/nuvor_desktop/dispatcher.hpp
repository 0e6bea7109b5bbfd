#pragma once

// The one handler of every IPC call: finds the command in the table and runs its registered
// handler, on the calling thread for a synchronous command, as a detached task on the async
// runtime for an asynchronous one. A command whose handler is not registered is not handled,
// and the shell answers "Command {} not found".

#include <functional>
#include <memory>
#include <unordered_map>

#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/commands.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

class Dispatcher {
public:
    using SyncHandler = std::function<Outcome<IpcReply>(Invocation&)>;
    // The task of an asynchronous command: it reads its arguments and registered values, does
    // the work and returns the reply. It runs on the runtime's worker threads; the invocation
    // stays alive as long as the task holds it (a channel, for example, may outlive the reply).
    using AsyncHandler = std::function<kx_datahub::rt::Task<Outcome<IpcReply>>(std::shared_ptr<Invocation>)>;

    // `executor`: the async runtime that asynchronous commands run on.
    Dispatcher(std::shared_ptr<const StateRegistry> states, std::shared_ptr<ChannelSink> sink,
               kx_datahub::rt::Executor executor)
        : states_(std::move(states)), sink_(std::move(sink)), executor_(std::move(executor)) {}

    // Registers the handler of a command of the table; throws std::logic_error for a name that
    // is not in the table or a handler of the other kind.
    void add_sync(std::string_view name, SyncHandler handler);
    void add_async(std::string_view name, AsyncHandler handler);

    bool has_handler(std::string_view name) const;

    // Runs the call; false when no handler serves it (the call is then untouched). An
    // asynchronous call is started and reported handled at once; its reply comes later.
    bool dispatch(CommandCall& call);
    // Runs the call, answering an unhandled one with "Command {} not found".
    void dispatch_or_reject(CommandCall call);

private:
    struct Entry {
        const CommandSpec* spec;
        SyncHandler sync;
        AsyncHandler async;
    };
    const CommandSpec& checked(std::string_view name, Kind kind) const;

    std::shared_ptr<const StateRegistry> states_;
    std::shared_ptr<ChannelSink> sink_;
    kx_datahub::rt::Executor executor_;
    std::unordered_map<std::string_view, Entry> handlers_;
};

} // namespace nuvor_desktop
