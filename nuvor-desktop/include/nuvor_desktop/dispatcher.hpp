#pragma once

// The one handler of every IPC call: finds the command in the table and runs its registered
// handler, on the calling thread for a synchronous command, as a detached task on the async
// runtime for an asynchronous one. A command whose handler is not registered is not handled,
// and the shell answers "Command {} not found".
//
// A command with arguments is registered with its argument record: the dispatcher refuses a
// call whose owned keys (see command_args.hpp) name another window before anything is read,
// then reads the record and hands it to the handler.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/command_args.hpp"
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

    // Registers the handler of a command of the table that reads no argument record; throws
    // std::logic_error for a name that is not in the table or a handler of the other kind.
    void add_sync(std::string_view name, SyncHandler handler);
    void add_async(std::string_view name, AsyncHandler handler);

    // Registers a handler that takes the argument record R: `handler(Invocation&, R)` for a
    // synchronous command, `handler(std::shared_ptr<Invocation>, R)` returning the task for an
    // asynchronous one.
    template <class R, class F>
    void add_sync(std::string_view name, F handler) {
        add_entry(
            name, Kind::Sync,
            [handler = std::move(handler)](Invocation& inv) -> Outcome<IpcReply> {
                auto args = read_args<R>(inv);
                if (!args)
                    return tl::unexpected(std::move(args.error()));
                return handler(inv, std::move(*args));
            },
            {}, arg_keys<R>());
    }
    template <class R, class F>
    void add_async(std::string_view name, F handler) {
        add_entry(name, Kind::Async, {}, AsyncHandler(TypedAsync<R, F>{std::move(handler)}), arg_keys<R>());
    }

    bool has_handler(std::string_view name) const;
    // The argument keys of the command's registered record; none for a command registered
    // without one (or not registered).
    std::optional<std::vector<ArgKey>> record_keys(std::string_view name) const;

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
        std::optional<std::vector<ArgKey>> keys; // the record's, when it has one
    };

    // Reads the record, then runs the handler's task.
    template <class R, class F>
    struct TypedAsync {
        F handler;
        kx_datahub::rt::Task<Outcome<IpcReply>> operator()(std::shared_ptr<Invocation> inv) const {
            auto args = read_args<R>(*inv);
            if (!args)
                co_return tl::unexpected(std::move(args.error()));
            // (A named task: GCC 12 may destroy temporaries of a co_await operand twice.)
            auto task = handler(inv, std::move(*args));
            co_return co_await std::move(task);
        }
    };

    const CommandSpec& checked(std::string_view name, Kind kind) const;
    void add_entry(std::string_view name, Kind kind, SyncHandler sync, AsyncHandler async,
                   std::optional<std::vector<ArgKey>> keys);

    std::shared_ptr<const StateRegistry> states_;
    std::shared_ptr<ChannelSink> sink_;
    kx_datahub::rt::Executor executor_;
    std::unordered_map<std::string_view, Entry> handlers_;
};

} // namespace nuvor_desktop
