#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel_kinds.hpp"

namespace nuvor_desktop::push_channels::detail {

// The largest reply body read for the kinds whose body tells whether the message was taken.
inline constexpr std::size_t kReplyBodyLimit = 64 * 1024;
// The most characters of a service's message that an error text carries.
inline constexpr std::size_t kServiceMessageChars = 200;

// The refusal a reply body reports under `rule`: "errcode {}: {}" or "code {}: {}" with the
// service's message (at most 200 characters, control characters as blanks, without the
// request URL or its query), when the body is a JSON object whose code is a number other than 0.
// None for any other body, which leaves the status to decide.
std::optional<std::string> service_refusal(ReplyRule rule, std::string_view reply_body,
                                           std::string_view request_url);

} // namespace nuvor_desktop::push_channels::detail
