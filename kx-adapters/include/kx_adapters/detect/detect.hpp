#pragma once
// Endpoint detection: which known market API answers at a base URL the user typed. A few small
// fixed probe requests go out through a request layer of their own (the "detect" bucket, 4 at 4
// per second, a 6-second time-out per request, TLS verified); the first provider recognised in
// probe order wins, otherwise an outcome code says why nothing was. Nothing is stored or
// configured here.

#include "kx_adapters/detect/probes.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/json_value.hpp"
#include "kx_model/symbol.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kx_adapters::detect {

inline constexpr std::string_view kBucketId = "detect";
inline constexpr double kBucketCapacity = 4;
inline constexpr double kBucketRefillPerSec = 4;
inline constexpr std::chrono::seconds kProbeTimeout{6};

// The provider recognised and the normalised base URL it answered at.
struct Detected {
    std::string provider_id;
    std::string endpoint;
    friend bool operator==(const Detected&, const Detected&) = default;
};

// A recognised provider, or one of the outcome codes.
using Detection = tl::expected<Detected, std::string_view>;

// Probes `endpoint` for the known APIs of `market`. The key is used as given (the caller trims
// it); the hint is compared byte for byte with provider ids and keeps only the probes of that
// provider. Every probe of a concurrent group is awaited, so one detection ends within about one
// time-out per group. Time-outs and the bucket run on `clock`.
kx_datahub::rt::Task<Detection>
detect_market_api_for(kx_model::Market market, std::string endpoint, std::optional<std::string> key,
                      std::optional<std::string> hint,
                      std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

// One probe request: GET base URL + path through the detection handle, the key as a bearer
// token. The parsed JSON answer of a 200 reply, or the outcome code.
kx_datahub::rt::Task<tl::expected<kx_model::json::Value, std::string_view>>
sample(const UserMarketApi& handle, std::string path);

} // namespace kx_adapters::detect
