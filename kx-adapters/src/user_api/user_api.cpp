/*
 * Builds and sends requests to a market data API whose base address and key come from
 * configuration, and turns replies into a body or a DataHubError. An instance from empty owns a
 * client cell and a limiter; configured makes copies that share both, so they draw on one request
 * budget. A request goes from get or get_unauthed to read_body, which sends it through the limiter
 * and then judges the status. Retry-After, given as seconds or as a date, is parsed here and
 * passed to the limiter. The HTTP client is rebuilt when the proxy generation changes.
 */
#include "kx_adapters/user_api.hpp"

#include "kx_adapters/bridge/endpoint.hpp"

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/url.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/request_priority.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace kx_adapters {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
namespace rt = kx_datahub::rt;

namespace {

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// True for bytes below 0x20 and for 0x7F. The cast matters where char is signed: without it, bytes
// from 0x80 up, as in UTF-8 text, would be negative and count as control characters.
bool has_control(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

std::shared_ptr<const http::Client> build_client() {
    auto c = proxy::build_http_client_with_ua(user_api::kTimeout, std::string(user_api::kUserAgent));
    if (!c)
        throw std::logic_error("market API HTTP client: " + c.error());
    return *c;
}

// ---- RFC 2822 dates ---------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day falls at the end of the year, and works in
    // 400-year eras of 146097 days. For 1 January 1970, y becomes 1969, era 4, yoe 369, doy 306
    // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Accepts digits only, with no sign or space. The callers here pass at most 4 as max_len, which
// keeps v far from overflow.
std::optional<int> number(std::string_view s, std::size_t min_len, std::size_t max_len) {
    if (s.size() < min_len || s.size() > max_len)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Seconds since the epoch of an RFC 2822 date-time (which covers the IMF-fixdate of HTTP).
std::optional<std::int64_t> parse_rfc2822(std::string_view s) {
    std::vector<std::string_view> tok;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            ++j;
        if (j > i)
            tok.push_back(s.substr(i, j - i));
        i = j;
    }
    std::size_t k = 0;
    static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday is optional. Its name is checked, but not whether it fits the date.
    if (k < tok.size() && tok[k].size() >= 4 && tok[k].back() == ',') {
        bool known = false;
        for (auto d : days)
            known = known || iequal(tok[k].substr(0, tok[k].size() - 1), d);
        if (!known)
            return std::nullopt;
        ++k;
    }
    // k is at most tok.size(), so the unsigned subtraction can't wrap. The five tokens left are
    // day, month, year, time and zone, which makes the indexing below valid.
    if (tok.size() - k != 5)
        return std::nullopt;
    auto day = number(tok[k], 1, 2);
    int month = 0;
    for (std::size_t m = 0; m < months.size(); ++m)
        if (iequal(tok[k + 1], months[m]))
            month = static_cast<int>(m) + 1;
    auto year = number(tok[k + 2], 2, 4);
    if (!day || !month || !year || *day < 1 || *day > 31)
        return std::nullopt;
    int y = *year;
    // Two-digit years below 50 fall in the 2000s and the rest in the 1900s: 49 is 2049 and 50 is
    // 1950. Three digits count from 1900.
    if (tok[k + 2].size() == 2)
        y += y < 50 ? 2000 : 1900;
    else if (tok[k + 2].size() == 3)
        y += 1900;
    // hh:mm[:ss]
    auto t = tok[k + 3];
    auto c1 = t.find(':');
    if (c1 == std::string_view::npos)
        return std::nullopt;
    auto c2 = t.find(':', c1 + 1);
    auto hh = number(t.substr(0, c1), 2, 2);
    auto mm =
        number(t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2, 2);
    std::optional<int> ss = 0;
    if (c2 != std::string_view::npos)
        ss = number(t.substr(c2 + 1), 2, 2);
    // A second of 60 is let through, as in a leap second, and counts into the next minute.
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60)
        return std::nullopt;
    auto zone = tok[k + 4];
    int offset_min = 0;
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
        auto z = number(zone.substr(1), 4, 4);
        if (!z)
            return std::nullopt;
        // Hours and minutes are packed in one decimal number: +0530 gives 5 * 60 + 30 = 330
        // minutes, which the return statement subtracts to reach UTC.
        offset_min = (*z / 100) * 60 + *z % 100;
        if (zone[0] == '-')
            offset_min = -offset_min;
    } else if (iequal(zone, "GMT") || iequal(zone, "UT") || iequal(zone, "UTC") || iequal(zone, "Z")) {
        offset_min = 0;
    } else if (iequal(zone, "EST") || iequal(zone, "CDT")) {
        offset_min = -5 * 60;
    } else if (iequal(zone, "EDT")) {
        offset_min = -4 * 60;
    } else if (iequal(zone, "CST") || iequal(zone, "MDT")) {
        offset_min = -6 * 60;
    } else if (iequal(zone, "MST") || iequal(zone, "PDT")) {
        offset_min = -7 * 60;
    } else if (iequal(zone, "PST")) {
        offset_min = -8 * 60;
    } else {
        return std::nullopt;
    }
    static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*day > mdays[month - 1])
        return std::nullopt;
    const std::int64_t days_since =
        days_from_civil(y, static_cast<unsigned>(month), static_cast<unsigned>(*day));
    return days_since * 86400 + *hh * 3600 + *mm * 60 + *ss - offset_min * 60;
}

} // namespace

namespace user_api {

HubResult<std::string> normalize_endpoint(std::string_view endpoint) {
    const auto reject = [] {
        return kx_datahub::hub_error(DataHubError::invalid_config(std::string(kEndpointMessage)));
    };
    auto u = url::parse(trim_ws(endpoint));
    // A query or fragment would swallow the path that get_unauthed later appends to the base.
    if (!u || !u->host || u->host->empty() || !u->username.empty() || !u->password.empty() || u->query ||
        u->fragment)
        return reject();
    // Plain http is accepted for loopback hosts only; to other hosts it would carry the API key
    // unencrypted.
    if (u->scheme != "https" && !(u->scheme == "http" && bridge::is_loopback_host(*u->host)))
        return reject();
    std::string out = u->href();
    // Trailing slashes go because the path is appended directly; a base ending in /v1/ is kept as
    // /v1.
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

// Unlike has_control, this lets a tab through. Bytes from 0x80 up and an empty value pass too.
bool header_value_ok(std::string_view value) noexcept {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

DataHubError request_error(const http::Error& e) {
    if (e.is_timeout())
        return DataHubError::request_timed_out();
    return DataHubError::network(e.message);
}

// Gives the delay a Retry-After value asks for, or nothing if it is missing, malformed or a date
// that is not in the future. A count of 0 gives a zero delay, not an empty result.
std::optional<std::chrono::nanoseconds> retry_hint(std::optional<std::string_view> value,
                                                   std::int64_t now_utc_ms) {
    if (!value)
        return std::nullopt;
    for (char c : *value) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E)))
            return std::nullopt;
    }
    std::string_view v = *value;
    std::string_view digits = !v.empty() && v.front() == '+' ? v.substr(1) : v;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        // Whole seconds; anything too large for the clock saturates.
        constexpr std::uint64_t max_secs =
            static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1000000000u;
        std::uint64_t secs = 0;
        for (char c : digits) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, because unsigned arithmetic would silently wrap to a
            // smaller number.
            if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                return std::nullopt; // does not fit in 64 bits
            secs = secs * 10 + d;
        }
        if (secs > max_secs)
            return std::chrono::nanoseconds::max();
        return std::chrono::seconds(static_cast<std::int64_t>(secs));
    }
    auto when = parse_rfc2822(v);
    if (!when)
        return std::nullopt;
    const std::int64_t delta_ms = *when * 1000 - now_utc_ms;
    if (delta_ms <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(delta_ms);
}

namespace {
// The delay a rate-limit reply asks for, as of now on the limiter's clock (a date is counted
// from there, as the block it sets is).
std::optional<std::chrono::nanoseconds> asked_delay(const http::Response& r, const kx_datahub::Clock& clock) {
    return retry_hint(r.header("Retry-After"), clock.now_utc_ms());
}
} // namespace

// Takes its arguments by value, so the coroutine frame keeps the request and the limiter alive
// across suspensions.
rt::Task<http::Result> send_budgeted(http::Request req,
                                     std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter) {
    const auto priority = kx_datahub::http_priority();
    co_await limiter->acquire(priority);
    http::Result r = co_await http::async_send(std::move(req), rt::use_task);
    // Only a received reply can block the limiter; transport errors just pass through. This
    // happens before the caller sees the result, and for 418 whatever teapot_is_rate_limit says.
    if (r && (r->status == 418 || r->status == 429))
        limiter->rate_limited(asked_delay(*r, *limiter->clock()));
    co_return r;
}

} // namespace user_api

UserMarketApi UserMarketApi::empty(std::string_view provider_id, double capacity, double refill_per_sec,
                                   std::shared_ptr<const kx_datahub::Clock> clock) {
    UserMarketApi api;
    // Read before the client is built: if the proxy changes during the build, the cell holds an
    // older generation and http_client rebuilds on its next call.
    const auto generation = proxy::PROXY_GENERATION.load();
    api.client = std::make_shared<ClientCell>();
    api.client->generation = generation;
    api.client->client = build_client();
    ++api.client->builds;
    api.limiter =
        std::make_shared<kx_datahub::TokenBucketLimiter>(capacity, refill_per_sec, std::move(clock));
    api.cache_id = std::string(provider_id);
    api.provider_id = std::string(provider_id);
    return api;
}

HubResult<UserMarketApi> UserMarketApi::configured(const std::optional<std::string>& key,
                                                   const std::optional<std::string>& endpoint) const {
    UserMarketApi copy;
    copy.provider_id = provider_id;
    copy.teapot_is_rate_limit = teapot_is_rate_limit;
    copy.cache_id = provider_id;
    copy.client = client;
    copy.limiter = limiter;
    // A missing or blank endpoint is not an error: the copy has no base_url and the key is
    // ignored, so get_unauthed later refuses to build a request.
    if (!endpoint || trim_ws(*endpoint).empty())
        return copy;
    auto base = user_api::normalize_endpoint(*endpoint);
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    if (key && has_control(*key))
        return kx_datahub::hub_error(DataHubError::invalid_config(
            "The API key must not contain line breaks or other control characters."));
    // Built before base is moved from on the next line. With the endpoint in it, the id differs
    // between two endpoints of one provider.
    copy.cache_id = fmt::format("{}@{}", provider_id, *base);
    copy.base_url = std::move(*base);
    if (key && !key->empty())
        copy.api_key = *key;
    return copy;
}

std::shared_ptr<const http::Client> UserMarketApi::http_client() const {
    const auto g = proxy::PROXY_GENERATION.load();
    {
        // The usual case, a current client, needs only the shared lock, so concurrent callers
        // don't hold each other up.
        std::shared_lock lock(client->mu);
        if (client->generation == g)
            return client->client;
    }
    std::unique_lock lock(client->mu);
    // Checked again because another thread may have rebuilt the client between the two locks.
    if (client->generation == g)
        return client->client;
    // If this throws, the generation stays old and the next call tries again. Callers still
    // holding the earlier client keep it alive through their shared_ptr.
    client->client = build_client();
    ++client->builds;
    client->generation = g;
    return client->client;
}

HubResult<http::Request> UserMarketApi::get_unauthed(std::string_view path) const {
    if (!base_url)
        return kx_datahub::hub_error(DataHubError::invalid_config(std::string(user_api::kNoEndpointMessage)));
    http::Request req;
    req.client = http_client();
    // The path is appended as it is, so it must bring its own leading slash.
    req.url = fmt::format("{}{}", *base_url, path);
    return req;
}

HubResult<http::Request> UserMarketApi::get(std::string_view path) const {
    auto req = get_unauthed(path);
    if (req && api_key) {
        if (has_control(*api_key))
            return kx_datahub::hub_error(DataHubError::invalid_config(
                "The API key must not contain line breaks or other control characters."));
        req->header("Authorization", fmt::format("Bearer {}", *api_key), true);
    }
    return req;
}

rt::Task<http::Result> UserMarketApi::send(http::Request req) const {
    co_return co_await user_api::send_budgeted(std::move(req), limiter);
}

// The coroutine reads members after it resumes, so this object must outlive the returned task.
rt::Task<HubResult<std::string>> UserMarketApi::read_body(http::Request req) const {
    http::Result r = co_await send(std::move(req));
    if (!r)
        co_return kx_datahub::hub_error(user_api::request_error(r.error()));
    const int status = r->status;
    // Must precede the general status check, which would report a rate limit as a network error.
    if (status == 429 || (status == 418 && teapot_is_rate_limit)) {
        // The limiter holds the provider for at most a day whatever it asked for; the text says
        // so when it asked for more.
        const auto asked = user_api::asked_delay(*r, *limiter->clock());
        co_return kx_datahub::hub_error(asked && *asked > kx_datahub::TokenBucketLimiter::max_block
                                            ? DataHubError::rate_limited_over_a_day(provider_id)
                                            : DataHubError::rate_limited(provider_id));
    }
    if (status < 200 || status > 299)
        co_return kx_datahub::hub_error(DataHubError::network(
            fmt::format("Market API returned HTTP {} {}", status, http::reason_phrase(status))));
    co_return std::move(r->body);
}

// Reports the error category and its position, without quoting the received text.
DataHubError UserMarketApi::parse_error(const kx_model::json::Error& e) {
    return DataHubError::parse(fmt::format("Invalid market data ({} at {}:{})",
                                           kx_model::json::category_name(e.category), e.line, e.column));
}

} // namespace kx_adapters
