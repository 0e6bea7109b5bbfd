#pragma once
// How the bridge operations read a reply: the failures of sending, of the status and of the
// body, each operation with its own rules, and the one JSON array every reply is.

#include "kx_adapters/http.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/error.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx_adapters::bridge::detail {

enum class Operation { Bars, Symbols, Actions };

// A request that failed in transit, or whose body could not be read after its head arrived.
kx_datahub::DataHubError transport_error(const http::Error& e, Operation op);

// The error of a status that "/bars" and "/symbols" do not read: 429 is the adapter's rate
// limit, every other status outside 200-299 "Bridge HTTP {}"; none for a success.
std::optional<kx_datahub::DataHubError> status_error(int status, std::string_view adapter_id);

// The body of a "/bars" or "/symbols" reply with a 2xx status, or the error of its failure.
kx_datahub::rt::Task<kx_datahub::HubResult<std::string>>
listing_body(kx_datahub::rt::Task<http::Result> sending, Operation op, std::string_view adapter_id);

// The status error of "/actions": a text naming the status class, number and reason phrase.
std::string client_status_text(int status);

// The body read as one JSON array of T.
template <class T>
kx_datahub::HubResult<std::vector<T>> read_array(std::string_view body) {
    auto decoded = kx_model::json::from_text<std::vector<T>>(body);
    if (!decoded)
        return kx_datahub::hub_error(UserMarketApi::parse_error(decoded.error()));
    return std::move(*decoded);
}

} // namespace kx_adapters::bridge::detail
