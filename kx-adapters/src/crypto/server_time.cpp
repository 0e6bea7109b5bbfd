/*
 * Checks that a server-time endpoint gave a usable reply. check_server_time fetches the body as
 * JSON, at_pointer walks to one value inside it, and valid_server_time requires a positive integer
 * that fits a signed 64-bit number. A path that leads nowhere arrives as null and ends in the same
 * parse error as a bad value. at_pointer returns a pointer into the caller's document, so it must
 * not outlive that document.
 */
#include "kx_adapters/crypto/server_time.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace kx_adapters::crypto {

namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;

namespace {

// One reference token of a pointer with its escapes undone ("~1" is "/", "~0" is "~").
std::string unescape(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        // One pass from left to right matters: "~01" gives "~1", whereas replacing "~0" and then
        // "~1" would give "/". A "~" before anything else is copied as it is.
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out.push_back(token[i + 1] == '0' ? '~' : '/');
            ++i;
        } else {
            out.push_back(token[i]);
        }
    }
    return out;
}

// An array index token: "0", or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token.front() == '0'))
        return std::nullopt;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
    // from_chars stops at the first character that is no digit, so "1x" would read as 1 without
    // the end check; a number too large for size_t fails through ec.
    if (ec != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    return index;
}

} // namespace

const json::Value* at_pointer(const json::Value& doc, std::string_view pointer) {
    const json::Value* at = &doc;
    if (pointer.empty())
        return at;
    if (pointer.front() != '/')
        return nullptr;
    pointer.remove_prefix(1);
    for (;;) {
        const auto slash = pointer.find('/');
        // The token is cut at the slash before its escapes are undone, so a "~1" inside a name
        // never splits it.
        const std::string token = unescape(pointer.substr(0, slash));
        if (at->is_object()) {
            at = at->find(token);
        } else if (at->is_array()) {
            const auto index = array_index(token);
            at = index && *index < at->as_array().size() ? &at->as_array()[*index] : nullptr;
        } else {
            at = nullptr;
        }
        if (at == nullptr || slash == std::string_view::npos)
            return at;
        pointer.remove_prefix(slash + 1);
    }
}

bool valid_server_time(const json::Value* time) {
    if (time == nullptr)
        return false;
    if (time->type() == json::Value::Type::Int)
        return time->as_int() > 0;
    if (time->type() == json::Value::Type::UInt) {
        const std::uint64_t v = time->as_uint();
        // A larger unsigned value would not fit the signed 64-bit range that the other two
        // branches keep to.
        return v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (!time->is_string())
        return false;
    std::string_view text = time->as_string();
    bool negative = false;
    // from_chars takes no "+", so one sign is removed by hand; a second one, as in "+-5", fails
    // the digit check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // Digits alone: a negative value is never greater than 0, and a positive one must fit.
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return !negative && ec == std::errc() && end == text.data() + text.size() && v > 0;
}

// pointer is read after the wait, so the text behind it must live until the task ends.
kx_datahub::rt::Task<HubResult<void>> check_server_time(UserMarketApi api, std::string_view path,
                                                        std::string_view pointer) {
    auto req = api.get(path);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto read = api.read_json<json::Value>(std::move(*req));
    auto reply = co_await std::move(read);
    if (!reply)
        co_return kx_datahub::hub_error(std::move(reply.error()));
    if (!valid_server_time(at_pointer(*reply, pointer)))
        co_return kx_datahub::hub_error(DataHubError::parse(std::string(kTimeResponseMessage)));
    co_return HubResult<void>{};
}

} // namespace kx_adapters::crypto
