#include "nuvor_desktop/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "kx_datahub/rt/runtime.hpp"

namespace nuvor_desktop {

const CommandSpec& Dispatcher::checked(std::string_view name, Kind kind) const {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr)
        throw std::logic_error(fmt::format("no command named {}", name));
    if (spec->kind != kind)
        throw std::logic_error(fmt::format("command {} is registered with the wrong kind", name));
    return *spec;
}

void Dispatcher::add_sync(std::string_view name, SyncHandler handler) {
    const CommandSpec& spec = checked(name, Kind::Sync);
    handlers_[spec.name] = Entry{&spec, std::move(handler), {}};
}

void Dispatcher::add_async(std::string_view name, AsyncHandler handler) {
    const CommandSpec& spec = checked(name, Kind::Async);
    handlers_[spec.name] = Entry{&spec, {}, std::move(handler)};
}

namespace {

// One asynchronous call from start to reply. A handler that throws still answers its call, so
// the page's promise never waits for ever.
kx_datahub::rt::Task<void> run_async(Dispatcher::AsyncHandler handler, std::shared_ptr<Invocation> inv) {
    Outcome<IpcReply> result = rejection("the command failed");
    try {
        // (The awaited operand is a named task: GCC 12 may destroy temporaries of a co_await
        // operand twice.)
        auto task = handler(inv);
        result = co_await std::move(task);
    } catch (const std::exception& e) {
        result = rejection(e.what());
    } catch (...) {
    }
    inv->finish(std::move(result));
}

// A synchronous call runs on the shell's event loop: a handler that throws answers its call as
// an asynchronous one does, instead of unwinding through the toolkit.
Outcome<IpcReply> run_sync(const Dispatcher::SyncHandler& handler, Invocation& inv) {
    try {
        return handler(inv);
    } catch (const std::exception& e) {
        return rejection(e.what());
    } catch (...) {
        return rejection("the command failed");
    }
}

// Keys that name the calling window (exactly) or something it owns (its label, or its label
// followed by ":"). A window may act only for itself.
constexpr std::string_view kOwnWindowKeys[] = {"windowId", "sourceWindowId"};
constexpr std::string_view kOwnedKeys[] = {"watcherId", "subKey"};

// The rejection of a call that names another window, none when it names only its own.
std::optional<IpcReply> foreign_window(const CommandSpec& spec, const CommandCall& call) {
    const auto* args = std::get_if<kx_model::json::Value>(&call.payload);
    if (args == nullptr)
        return std::nullopt;
    for (std::string_view key : spec.keys) {
        const bool exact =
            std::find(std::begin(kOwnWindowKeys), std::end(kOwnWindowKeys), key) != std::end(kOwnWindowKeys);
        const bool owned =
            std::find(std::begin(kOwnedKeys), std::end(kOwnedKeys), key) != std::end(kOwnedKeys);
        if (!exact && !owned)
            continue;
        const kx_model::json::Value* v = args->find(key);
        if (v == nullptr || !v->is_string())
            continue; // missing or mistyped: the handler's own argument check answers
        const std::string& name = v->as_string();
        if (exact ? name != call.window : !belongs_to_window(name, call.window))
            return IpcReply::reject(
                fmt::format("window {} may not act for {} in command {}", call.window, name, call.command));
    }
    return std::nullopt;
}

} // namespace

bool Dispatcher::has_handler(std::string_view name) const {
    return find_command(name) != nullptr && handlers_.contains(find_command(name)->name);
}

bool Dispatcher::dispatch(CommandCall& call) {
    const CommandSpec* spec = find_command(call.command);
    if (spec == nullptr)
        return false;
    const auto it = handlers_.find(spec->name);
    if (it == handlers_.end())
        return false;
    if (auto refused = foreign_window(*spec, call)) {
        if (call.resolve)
            call.resolve(std::move(*refused));
        return true;
    }
    if (spec->kind == Kind::Sync) {
        Invocation inv(std::move(call), states_, sink_);
        inv.finish(run_sync(it->second.sync, inv));
    } else {
        kx_datahub::rt::spawn_detached(
            executor_,
            run_async(it->second.async, std::make_shared<Invocation>(std::move(call), states_, sink_)));
    }
    return true;
}

void Dispatcher::dispatch_or_reject(CommandCall call) {
    if (dispatch(call))
        return;
    if (call.resolve)
        call.resolve(IpcReply::reject(command_not_found_message(call.command)));
}

} // namespace nuvor_desktop
