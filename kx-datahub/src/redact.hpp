#pragma once

#include <string>
#include <string_view>

namespace kx_datahub::detail {

// The text with every URL in it cut back to scheme, host and path: user information, query and
// fragment are dropped, so no key or token reaches the provider settings.
std::string redact_urls(std::string_view text);

} // namespace kx_datahub::detail
