#include "nuvor_desktop/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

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

void Dispatcher::add_entry(std::string_view name, Kind kind, SyncHandler sync, AsyncHandler async,
                           std::optional<std::vector<ArgKey>> keys) {
    const CommandSpec& spec = checked(name, kind);
    handlers_[spec.name] = Entry{&spec, std::move(sync), std::move(async), std::move(keys)};
}

void Dispatcher::add_sync(std::string_view name, SyncHandler handler) {
    add_entry(name, Kind::Sync, std::move(handler), {}, std::nullopt);
}

void Dispatcher::add_async(std::string_view name, AsyncHandler handler) {
    add_entry(name, Kind::Async, {}, std::move(handler), std::nullopt);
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

// The rejection of a call whose owned keys name another window, none when they name only its
// own. A missing or mistyped value is left to the argument reader.
std::optional<IpcReply> foreign_window(const std::vector<ArgKey>& keys, const CommandCall& call) {
    const auto* args = std::get_if<kx_model::json::Value>(&call.payload);
    if (args == nullptr)
        return std::nullopt;
    for (const ArgKey& key : keys) {
        if (key.owner == Owner::None)
            continue;
        const kx_model::json::Value* v = args->find(key.key);
        if (v == nullptr || !v->is_string())
            continue;
        const std::string& name = v->as_string();
        if (!window_may_name(key.owner, name, call.window))
            return IpcReply::reject(
                fmt::format("window {} may not act for {} in command {}", call.window, name, call.command));
    }
    return std::nullopt;
}

// The names of the record's keys, which are all the handler may read.
std::vector<std::string_view> key_names(const std::vector<ArgKey>& keys) {
    std::vector<std::string_view> names;
    names.reserve(keys.size());
    for (const ArgKey& k : keys)
        names.push_back(k.key);
    return names;
}

} // namespace

bool Dispatcher::has_handler(std::string_view name) const {
    return find_command(name) != nullptr && handlers_.contains(find_command(name)->name);
}

std::optional<std::vector<ArgKey>> Dispatcher::record_keys(std::string_view name) const {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr)
        return std::nullopt;
    const auto it = handlers_.find(spec->name);
    return it == handlers_.end() ? std::nullopt : it->second.keys;
}

bool Dispatcher::dispatch(CommandCall& call) {
    const CommandSpec* spec = find_command(call.command);
    if (spec == nullptr)
        return false;
    const auto it = handlers_.find(spec->name);
    if (it == handlers_.end())
        return false;
    const Entry& entry = it->second;
    if (entry.keys) {
        if (auto refused = foreign_window(*entry.keys, call)) {
            if (call.resolve)
                call.resolve(std::move(*refused));
            return true;
        }
    }
    if (spec->kind == Kind::Sync) {
        Invocation inv(std::move(call), states_, sink_);
        if (entry.keys)
            inv.declare_keys(key_names(*entry.keys));
        inv.finish(run_sync(entry.sync, inv));
    } else {
        auto inv = std::make_shared<Invocation>(std::move(call), states_, sink_);
        if (entry.keys)
            inv->declare_keys(key_names(*entry.keys));
        kx_datahub::rt::spawn_detached(executor_, run_async(entry.async, std::move(inv)));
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
