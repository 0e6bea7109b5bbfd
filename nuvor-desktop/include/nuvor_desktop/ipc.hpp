#pragma once

// How a command call from a page reaches the core and how its reply goes back: the call with
// its JSON arguments or raw body, the reply, the rejection texts of the argument conventions,
// and the streamed channels a command may keep.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "nuvor_desktop/state.hpp"

namespace nuvor_desktop {

// One reply: JSON text or raw bytes on success; a rejection is always JSON text (a string or,
// for chart loads, an object).
struct IpcReply {
    bool ok = true;
    bool raw = false;
    std::string body;

    static IpcReply json(std::string text) { return {true, false, std::move(text)}; }
    static IpcReply bytes(std::string data) { return {true, true, std::move(data)}; }
    static IpcReply reject_json(std::string text) { return {false, false, std::move(text)}; }
    // A rejection carrying `message` as a JSON string.
    static IpcReply reject(std::string_view message) {
        return reject_json(kx_model::json::to_text(std::string(message)));
    }
    friend bool operator==(const IpcReply&, const IpcReply&) = default;
};

// A handler's result before it is sent: a reply or a rejection.
template <class T>
using Outcome = tl::expected<T, IpcReply>;

inline tl::unexpected<IpcReply> rejection(std::string_view message) {
    return tl::unexpected(IpcReply::reject(message));
}

// The reply of a command that answers nothing: JSON null.
inline IpcReply null_reply() {
    return IpcReply::json("null");
}

// The JSON reply of a value written with its codec.
template <class T>
IpcReply json_reply(const T& value) {
    return IpcReply::json(kx_model::json::to_text(value));
}

// A raw body: the bytes of a call that sends binary data instead of JSON arguments.
struct RawBody {
    std::string bytes;
};

// The request headers of a call, names in lower case; a call with JSON arguments has them too.
using IpcHeaders = std::map<std::string, std::string, std::less<>>;

using Resolver = std::function<void(IpcReply)>;

struct CommandCall {
    std::string command;
    std::variant<kx_model::json::Value, RawBody> payload;
    std::string window; // label of the calling window
    Resolver resolve;
    IpcHeaders headers;
    // The load number of the calling window's page when the call arrived (see ChannelSink).
    std::uint64_t page_load = 0;
};

// Where channel messages go. A page numbers its channels from 1 again after a reload, so a
// channel is named by its window, the load number of the page that created it and its id. The
// shell numbers each channel's messages from 0 in the order they are pushed and delivers them
// to the page in that order. A push fails (false, nothing queued) once the channel's window is
// gone, its page was replaced by a newer one or the channel was ended; it never fails again
// for that channel afterwards.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    [[nodiscard]] virtual bool push_channel(const std::string& window, std::uint64_t page_load,
                                            std::uint32_t channel, std::string json_message) = 0;
    virtual void end_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel) = 0;
};

// A streamed channel that the page created; its argument text is "__CHANNEL__:<id>".
class Channel {
public:
    Channel(std::shared_ptr<ChannelSink> sink, std::string window, std::uint64_t page_load, std::uint32_t id)
        : sink_(std::move(sink)), window_(std::move(window)), page_load_(page_load), id_(id) {}
    std::uint32_t id() const noexcept { return id_; }
    const std::string& window() const noexcept { return window_; }
    std::uint64_t page_load() const noexcept { return page_load_; }
    // Whether the message was accepted; false once the window, its page or the channel is
    // gone, and a stream that sends on it then ends.
    [[nodiscard]] bool send_json(std::string json_message) const {
        return sink_->push_channel(window_, page_load_, id_, std::move(json_message));
    }
    template <class T>
    [[nodiscard]] bool send(const T& message) const {
        return send_json(kx_model::json::to_text(message));
    }
    void close() const { sink_->end_channel(window_, page_load_, id_); }

private:
    std::shared_ptr<ChannelSink> sink_;
    std::string window_;
    std::uint64_t page_load_;
    std::uint32_t id_;
};

// Whether `key` belongs to the window `label`: the label itself, or the label followed by ":"
// (and a pane id, for example). "kx-win-20:p" does not belong to "kx-win-2".
bool belongs_to_window(std::string_view key, std::string_view label);

// The label of the program's first window.
inline constexpr std::string_view kMainWindowLabel = "main";

// Whether a chart-session key belongs to the window `label`: a pane's key is the window's label,
// ":" and the pane id, so the key belongs to the window whose label stands before its first ":"
// (or equals the label). A key without ":", such as the default "main-pane", belongs to the main
// window.
bool session_key_belongs(std::string_view key, std::string_view label);

// The channel id of an argument text, none when it is not "__CHANNEL__:<decimal id>".
std::optional<std::uint32_t> parse_channel_text(std::string_view text);

// Rejection texts of the argument and state conventions.
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
std::string bytes_payload_message(std::string_view command, std::string_view key);
std::string state_not_managed_message(std::string_view command, std::string_view param);
std::string command_not_found_message(std::string_view command);

// One call as its handler sees it: argument and state readers that produce the conventional
// rejections.
class Invocation {
public:
    Invocation(CommandCall call, std::shared_ptr<const StateRegistry> states,
               std::shared_ptr<ChannelSink> sink)
        : call_(std::move(call)), states_(std::move(states)), sink_(std::move(sink)) {}

    const std::string& command() const noexcept { return call_.command; }
    const std::string& window() const noexcept { return call_.window; }

    // A required argument.
    template <class T>
    Outcome<T> arg(std::string_view key) const {
        auto v = value_of(key, true);
        if (!v)
            return tl::unexpected(std::move(v.error()));
        return convert<T>(key, **v);
    }
    // An optional argument: missing and null both give none.
    template <class T>
    Outcome<std::optional<T>> opt_arg(std::string_view key) const {
        auto v = value_of(key, false);
        if (!v)
            return tl::unexpected(std::move(v.error()));
        if (*v == nullptr || (*v)->is_null())
            return std::optional<T>();
        auto r = convert<T>(key, **v);
        if (!r)
            return tl::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    // A channel argument ("__CHANNEL__:<id>").
    Outcome<Channel> channel(std::string_view key) const;
    // The raw body of a call that sends bytes; a JSON call has an empty one.
    const RawBody* raw_body() const noexcept { return std::get_if<RawBody>(&call_.payload); }
    // A request header by its lower-case name; none when the call did not send it.
    const std::string* header(std::string_view name) const {
        const auto it = call_.headers.find(name);
        return it == call_.headers.end() ? nullptr : &it->second;
    }

    // A registered value; `param` is the name the missing-state rejection reports.
    template <class T>
    Outcome<std::shared_ptr<T>> state(std::string_view param) const {
        if (auto v = states_ ? states_->try_get<T>() : nullptr)
            return v;
        return rejection(state_not_managed_message(call_.command, param));
    }

    // Sends the reply; only the first call of a call's life counts.
    void finish(Outcome<IpcReply> result);

    // Limits the keys this call may read to those of the handler's argument record; reading
    // another key is a fault of the handler (std::logic_error), since such a key would escape
    // the dispatcher's ownership check.
    void declare_keys(std::vector<std::string_view> keys) { declared_ = std::move(keys); }

private:
    // The value of `key`; nullptr when missing and not required.
    Outcome<const kx_model::json::Value*> value_of(std::string_view key, bool required) const;

    template <class T>
    Outcome<T> convert(std::string_view key, const kx_model::json::Value& v) const {
        auto r = kx_model::json::from_value<T>(v);
        if (!r)
            return rejection(invalid_args_message(call_.command, key, r.error().message));
        return std::move(*r);
    }

    CommandCall call_;
    std::shared_ptr<const StateRegistry> states_;
    std::shared_ptr<ChannelSink> sink_;
    std::optional<std::vector<std::string_view>> declared_;
    bool finished_ = false;
};

} // namespace nuvor_desktop
