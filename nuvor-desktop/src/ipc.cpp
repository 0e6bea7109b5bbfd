#include "nuvor_desktop/ipc.hpp"

#include "nuvor_desktop/command_args.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace nuvor_desktop {

std::optional<std::uint32_t> parse_channel_text(std::string_view text) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text.starts_with(prefix) || text.size() == prefix.size())
        return std::nullopt;
    text.remove_prefix(prefix.size());
    std::uint32_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return id;
}

bool belongs_to_window(std::string_view key, std::string_view label) {
    return key == label || (key.size() > label.size() && key.starts_with(label) && key[label.size()] == ':');
}

bool session_key_belongs(std::string_view key, std::string_view label) {
    return belongs_to_window(key, label) ||
           (label == kMainWindowLabel && key.find(':') == std::string_view::npos);
}

bool window_may_name(Owner owner, std::string_view value, std::string_view label) {
    switch (owner) {
    case Owner::None:
        return true;
    case Owner::Window:
        return value == label;
    case Owner::Prefixed:
        return belongs_to_window(value, label);
    case Owner::Session:
        return session_key_belongs(value, label);
    }
    return false;
}

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string bytes_payload_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}
std::string state_not_managed_message(std::string_view command, std::string_view param) {
    return fmt::format("state not managed for field `{}` on command `{}`. Register the value with the shell "
                       "before using this command.",
                       param, command);
}
std::string command_not_found_message(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

Outcome<const kx_model::json::Value*> Invocation::value_of(std::string_view key, bool required) const {
    if (declared_ && std::find(declared_->begin(), declared_->end(), key) == declared_->end())
        throw std::logic_error(
            fmt::format("command {} reads key {} outside its argument record", call_.command, key));
    if (std::holds_alternative<RawBody>(call_.payload))
        return rejection(bytes_payload_message(call_.command, key));
    const auto& args = std::get<kx_model::json::Value>(call_.payload);
    const kx_model::json::Value* v = args.find(key);
    if (v == nullptr && required)
        return rejection(missing_key_message(call_.command, key));
    return v;
}

Outcome<Channel> Invocation::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    if (!text)
        return tl::unexpected(std::move(text.error()));
    const auto id = parse_channel_text(*text);
    if (!id) {
        return rejection(invalid_args_message(
            call_.command, key,
            fmt::format("invalid channel value `{}`, expected a string in the form `__CHANNEL__:id`",
                        *text)));
    }
    return Channel(sink_, call_.window, call_.page_load, *id);
}

void Invocation::finish(Outcome<IpcReply> result) {
    if (finished_ || !call_.resolve)
        return;
    finished_ = true;
    call_.resolve(result ? std::move(*result) : std::move(result.error()));
}

} // namespace nuvor_desktop
