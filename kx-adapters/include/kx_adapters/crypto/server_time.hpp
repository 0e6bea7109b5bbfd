#pragma once
// The exchanges' server-time request, which the crypto adapters time as their REST connection
// probe on an official endpoint: one GET through the request layer, its reply decoded as any
// JSON value and the time at a JSON pointer checked.

#include "kx_adapters/user_api.hpp"

#include "kx_datahub/error.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/json.hpp"

#include <string_view>

namespace kx_adapters::crypto {

inline constexpr std::string_view kTimeResponseMessage = "Invalid market API time response";

// The value at a JSON pointer ("/serverTime", "/data/0/ts"); none when the pointer names
// nothing in `doc`.
const kx_model::json::Value* at_pointer(const kx_model::json::Value& doc, std::string_view pointer);

// A server time as the exchanges write it: a JSON integer, or a text of an optional sign and
// decimal digits, that fits a signed 64-bit value and is greater than 0.
bool valid_server_time(const kx_model::json::Value* time);

// GET `path` and check the time at `pointer` (both constants: they are read while the task
// runs). The request layer's failures come back as it
// maps them; a reply without a usable time is a parse error.
kx_datahub::rt::Task<kx_datahub::HubResult<void>> check_server_time(UserMarketApi api, std::string_view path,
                                                                    std::string_view pointer);

} // namespace kx_adapters::crypto
