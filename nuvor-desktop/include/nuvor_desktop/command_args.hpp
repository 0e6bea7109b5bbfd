#pragma once

// Argument records of the commands. Each command that takes arguments has a record and a key
// table: every entry names one camelCase key, the member it fills, whether it is required
// (a member that is not a std::optional) and whether the key names a window or something a
// window owns. `read_args` fills a record from a call in table order with the dispatcher's
// conventional rejections, and the dispatcher's ownership check reads the owned keys from the
// same table, so a key a handler reads cannot escape that check.
//
// A table may also name the registered values the handler needs (`needs`); they are read at
// their place in the table, so "state, then the arguments" keeps its order of failures.
//
//   struct CloseChartSessionArgs { std::shared_ptr<AppState> state; std::string session_key; };
//   template <>
//   inline constexpr auto args_table<CloseChartSessionArgs> = std::tuple{
//       needs("state", &CloseChartSessionArgs::state),
//       session_key("sessionKey", &CloseChartSessionArgs::session_key)};

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

// What an argument's value may name, for the dispatcher's ownership check.
enum class Owner : std::uint8_t {
    None,
    // Exactly the calling window's label ("windowId", "sourceWindowId").
    Window,
    // The calling window's label, or the label followed by ":" ("watcherId", "subKey").
    Prefixed,
    // A chart-session key: "<window label>:<pane id>". A key without ":" (the default
    // "main-pane") belongs to the main window "main" (see session_key_belongs).
    Session,
};

// One key of a record as the dispatcher sees it.
struct ArgKey {
    std::string_view key;
    Owner owner = Owner::None;
    friend bool operator==(const ArgKey&, const ArgKey&) = default;
};

// Whether `value` of a key of kind `owner` may be sent by the window `label`.
bool window_may_name(Owner owner, std::string_view value, std::string_view label);

namespace args_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class M>
struct ArgField {
    std::string_view key;
    M R::*member;
    Owner owner;
};

template <class R>
struct ChannelField {
    std::string_view key;
    std::optional<Channel> R::*member;
};

template <class R, class T>
struct StateField {
    std::string_view param;
    std::shared_ptr<T> R::*member;
};

} // namespace args_detail

// The key table of a record; every record specialises it.
template <class R>
inline constexpr auto args_table = std::tuple<>{};

// An argument: required unless the member is a std::optional (then missing and null both
// leave it empty).
template <class R, class M>
constexpr args_detail::ArgField<R, M> arg(std::string_view key, M R::*member) {
    return {key, member, Owner::None};
}
// An optional argument (the member must be a std::optional).
template <class R, class M>
constexpr args_detail::ArgField<R, M> opt(std::string_view key, M R::*member) {
    static_assert(args_detail::is_optional<M>::value, "an optional argument fills a std::optional");
    return {key, member, Owner::None};
}
// A key that names the calling window itself.
template <class R, class M>
constexpr args_detail::ArgField<R, M> window_id(std::string_view key, M R::*member) {
    return {key, member, Owner::Window};
}
// A key owned by the calling window: its label or its label followed by ":".
template <class R, class M>
constexpr args_detail::ArgField<R, M> owned(std::string_view key, M R::*member) {
    return {key, member, Owner::Prefixed};
}
// A chart-session key of the calling window.
template <class R, class M>
constexpr args_detail::ArgField<R, M> session_key(std::string_view key, M R::*member) {
    return {key, member, Owner::Session};
}
// A streamed channel the page created ("__CHANNEL__:<id>"); required.
template <class R>
constexpr args_detail::ChannelField<R> channel(std::string_view key, std::optional<Channel> R::*member) {
    return {key, member};
}
// A registered value; `param` is the name the missing-state rejection reports.
template <class R, class T>
constexpr args_detail::StateField<R, T> needs(std::string_view param, std::shared_ptr<T> R::*member) {
    return {param, member};
}

namespace args_detail {

// Each reader fills its member and returns true, or records the rejection and returns false.
// `Out` is the record or a record derived from it, whose table extends its base's.
template <class Out, class R, class M>
bool read_field(const Invocation& inv, Out& out, const ArgField<R, M>& f, std::optional<IpcReply>& failure) {
    if constexpr (is_optional<M>::value) {
        auto v = inv.opt_arg<typename M::value_type>(f.key);
        if (!v) {
            failure = std::move(v.error());
            return false;
        }
        out.*f.member = std::move(*v);
    } else {
        auto v = inv.arg<M>(f.key);
        if (!v) {
            failure = std::move(v.error());
            return false;
        }
        out.*f.member = std::move(*v);
    }
    return true;
}

template <class Out, class R>
bool read_field(const Invocation& inv, Out& out, const ChannelField<R>& f, std::optional<IpcReply>& failure) {
    auto v = inv.channel(f.key);
    if (!v) {
        failure = std::move(v.error());
        return false;
    }
    out.*f.member = std::move(*v);
    return true;
}

template <class Out, class R, class T>
bool read_field(const Invocation& inv, Out& out, const StateField<R, T>& f,
                std::optional<IpcReply>& failure) {
    auto v = inv.state<T>(f.param);
    if (!v) {
        failure = std::move(v.error());
        return false;
    }
    out.*f.member = std::move(*v);
    return true;
}

template <class R, class M>
void collect_key(std::vector<ArgKey>& keys, const ArgField<R, M>& f) {
    keys.push_back({f.key, f.owner});
}
template <class R>
void collect_key(std::vector<ArgKey>& keys, const ChannelField<R>& f) {
    keys.push_back({f.key, Owner::None});
}
template <class R, class T>
void collect_key(std::vector<ArgKey>&, const StateField<R, T>&) {}

} // namespace args_detail

// The argument keys of a record, in table order (registered values are not keys).
template <class R>
std::vector<ArgKey> arg_keys() {
    std::vector<ArgKey> keys;
    std::apply([&](const auto&... f) { (args_detail::collect_key(keys, f), ...); }, args_table<R>);
    return keys;
}

// Fills the record from the call in table order; the first failure is the rejection.
template <class R>
Outcome<R> read_args(const Invocation& inv) {
    R out{};
    std::optional<IpcReply> failure;
    std::apply([&](const auto&... f) { (args_detail::read_field(inv, out, f, failure) && ...); },
               args_table<R>);
    if (failure)
        return tl::unexpected(std::move(*failure));
    return out;
}

} // namespace nuvor_desktop
