/*
 * Sorts what can go wrong with a bridge reply into the hub's error kinds. A listing reply is
 * awaited, then tested for a transport failure, then for its status, and only a 2xx reply gives up
 * its body.
 */
#include "replies.hpp"

#include <fmt/format.h>

namespace kx_adapters::bridge::detail {

using kx_datahub::DataHubError;

DataHubError transport_error(const http::Error& e, Operation op) {
    if (e.head_received) {
        // The head came; the body did not (too large, cut off, too slow).
        if (op == Operation::Symbols && e.is_timeout())
            return DataHubError::request_timed_out();
        return DataHubError::parse(e.message);
    }
    // The client's texts never hold the URL, so "/bars" keeps the whole text, time-outs included.
    if (op == Operation::Bars)
        return DataHubError::network(e.message);
    // Without a head, symbol searches and actions share the mapping of the user APIs.
    return user_api::request_error(e);
}

std::optional<DataHubError> status_error(int status, std::string_view adapter_id) {
    if (status >= 200 && status <= 299)
        return std::nullopt;
    if (status == 429)
        return DataHubError::rate_limited(std::string(adapter_id));
    return DataHubError::network(fmt::format("Bridge HTTP {} {}", status, http::reason_phrase(status)));
}

// The coroutine keeps adapter_id as a view, so the text behind it must outlive the await.
kx_datahub::rt::Task<kx_datahub::HubResult<std::string>>
listing_body(kx_datahub::rt::Task<http::Result> sending, Operation op, std::string_view adapter_id) {
    http::Result reply = co_await std::move(sending);
    if (!reply)
        co_return kx_datahub::hub_error(transport_error(reply.error(), op));
    if (auto refused = status_error(reply->status, adapter_id))
        co_return kx_datahub::hub_error(std::move(*refused));
    co_return std::move(reply->body);
}

std::string client_status_text(int status) {
    // Everything below 500 is worded as a client error; 404 gives "HTTP status client error (404
    // Not Found)".
    const char* kind = status >= 500 ? "server error" : "client error";
    return fmt::format("HTTP status {} ({} {})", kind, status, http::reason_phrase(status));
}

} // namespace kx_adapters::bridge::detail
