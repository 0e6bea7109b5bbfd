/*
 * Decides whether a service's reply body reports a refusal, and turns it into a one-line error
 * text. The reply rule picks the member names, then the code is tested, and the message is
 * stripped of the request URL and shortened. Having no result means only that the body shows no
 * refusal; the caller still checks the status.
 */
#include "reply_check.hpp"

#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

namespace json = kx_model::json;

namespace {

void erase_all(std::string& text, std::string_view what) {
    if (what.empty()) {
        // An empty text is found at every position and erasing it changes nothing, so the loop
        // would never end. A URL ending in "?" leads here.
        return;
    }
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

// The first `limit` characters of UTF-8 text with every control character (C0, DEL, C1) as a
// blank, so that the message stays on one line.
std::string one_line_prefix(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts_char = (byte & 0xC0) != 0x80;
        // Only a byte that starts a character counts, so the cut falls before the character after
        // the limit and never splits a multi-byte one.
        if (starts_char && chars++ == limit) {
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            // C1 controls are the two bytes C2 80 to C2 9F; the pair becomes a single blank.
            out += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> service_refusal(ReplyRule rule, std::string_view reply_body,
                                           std::string_view request_url) {
    if (rule == ReplyRule::Status) {
        return std::nullopt;
    }
    const std::string_view code_key = rule == ReplyRule::ErrcodeBody ? "errcode" : "code";
    const std::string_view message_key = rule == ReplyRule::ErrcodeBody ? "errmsg" : "msg";
    auto parsed = json::parse(reply_body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const json::Value* code = parsed->find(code_key);
    // A code given as a string is not a refusal, not even "7".
    if (!code || !code->is_number() || code->as_number() == 0.0) {
        return std::nullopt;
    }
    std::string message;
    if (const json::Value* m = parsed->find(message_key); m && m->is_string()) {
        message = m->as_string();
        // The whole URL goes first: erasing the query before it would break the match and leave
        // the host and path in the message.
        erase_all(message, request_url);
        if (auto q = request_url.find('?'); q != std::string_view::npos) {
            erase_all(message, request_url.substr(q + 1));
        }
    }
    return fmt::format("{} {}: {}", code_key, json::to_text(*code),
                       one_line_prefix(message, kServiceMessageChars));
}

} // namespace nuvor_desktop::push_channels::detail
