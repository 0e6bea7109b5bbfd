#pragma once
// The HTTP request layer of the market-data adapters: the provider's identity, the
// user's API base URL and key, a proxy-aware HTTP client shared by every copy of the
// adapter, and the provider's request budget.

#include "kx_adapters/http.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kx_adapters {

namespace user_api {

// The one message of every rejected endpoint.
inline constexpr std::string_view kEndpointMessage =
    "Enter an HTTPS API base URL, or a local HTTP address, without credentials, query or fragment.";
inline constexpr std::string_view kNoEndpointMessage = "Set your market API address in Data sources.";
inline constexpr std::string_view kUserAgent = "Nuvor/0.1";
inline constexpr std::chrono::milliseconds kTimeout{12000};

// An API base URL as the user typed it: https anywhere, http only on a loopback host; no
// credentials, query or fragment. Gives the serialisation without trailing "/".
kx_datahub::HubResult<std::string> normalize_endpoint(std::string_view endpoint);

// Whether a text can go out as an HTTP header value: no control byte other than tab, no DEL.
bool header_value_ok(std::string_view value) noexcept;

// A transport failure as the user sees it: time-outs apart, the text without the URL.
kx_datahub::DataHubError request_error(const http::Error& e);

// The delay a rate-limit reply asks for: whole seconds, or an HTTP/RFC 2822 date in the
// future (measured from now_utc_ms).
std::optional<std::chrono::nanoseconds> retry_hint(std::optional<std::string_view> retry_after,
                                                   std::int64_t now_utc_ms);

// Sends the request once the limiter admits it at the running task's priority; a 418 or
// 429 reply puts the limiter into back-off and is still returned.
kx_datahub::rt::Task<http::Result> send_budgeted(http::Request req,
                                                 std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter);

} // namespace user_api

class UserMarketApi {
public:
    struct ClientCell {
        std::shared_mutex mu;
        std::uint64_t generation = 0;
        std::shared_ptr<const http::Client> client;
        // Clients built for this cell so far, the first one included.
        std::atomic<std::uint64_t> builds{0};
    };

    // A new unconfigured layer with its own client and limiter; the limiter's refills and
    // rate-limit blocks run on `clock`.
    static UserMarketApi empty(std::string_view provider_id, double capacity, double refill_per_sec,
                               std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // A copy sharing client and limiter, configured with the key and endpoint.
    kx_datahub::HubResult<UserMarketApi> configured(const std::optional<std::string>& api_key,
                                                    const std::optional<std::string>& endpoint) const;
    UserMarketApi clone() const { return *this; }

    // The shared client, rebuilt once after every proxy change.
    std::shared_ptr<const http::Client> http_client() const;
    // A GET request of base URL + path, with "Authorization: Bearer <key>" when a key is set.
    kx_datahub::HubResult<http::Request> get(std::string_view path) const;
    kx_datahub::HubResult<http::Request> get_unauthed(std::string_view path) const;

    kx_datahub::rt::Task<http::Result> send(http::Request req) const;
    // Sends and maps the status; the body of a 2xx reply, or the error.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::string>> read_body(http::Request req) const;

    template <class T>
    kx_datahub::rt::Task<kx_datahub::HubResult<T>> read_json(http::Request req) const {
        auto body = co_await read_body(std::move(req));
        if (!body)
            co_return kx_datahub::hub_error(std::move(body.error()));
        auto decoded = kx_model::json::from_text<T>(*body);
        if (!decoded)
            co_return kx_datahub::hub_error(parse_error(decoded.error()));
        co_return std::move(*decoded);
    }

    static kx_datahub::DataHubError parse_error(const kx_model::json::Error& e);

    std::string cache_id;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::string provider_id;
    // A 418 reply counts as a rate limit (the provider's traits say so).
    bool teapot_is_rate_limit = false;
    std::shared_ptr<ClientCell> client;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter;
};

} // namespace kx_adapters
