// The Alpaca adapter's identity, configuration, credentials, REST probe and its search over
// the seed catalog; the RFC 3339 texts its requests and replies use.
#include "kx_adapters/alpaca/adapter.hpp"

#include "kx_adapters/yahoo/catalog.hpp"
#include "kx_adapters/yahoo/sessions.hpp"
#include "yahoo/text.hpp"

#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <date/date.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace kx_adapters::alpaca_us {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

constexpr std::string_view kProbePath = "/v2/stocks/AAPL/trades/latest?feed=iex";

// The byte offset and length of the first Unicode white-space character, if any.
std::optional<std::pair<std::size_t, std::size_t>> first_unicode_space(std::string_view s) {
    // The index is a signed 32-bit integer because U8_NEXT works with one and moves it past each
    // character it decodes.
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s.data(), i, n, c);
        // U8_NEXT gives a negative code point for malformed UTF-8, so such bytes are stepped over
        // and never count as space. The length is however far the index moved: U+3000 gives 3, a
        // plain blank 1.
        if (c >= 0 && u_isUWhiteSpace(c))
            return std::pair{static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)};
    }
    return std::nullopt;
}

// `n` digits at `at` as a number.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
    // Text that is too short gives none, so a caller that got a number may read the characters
    // before the end of that group without its own length test.
    if (at + n > s.size())
        return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

} // namespace

// Reads the fixed part by position, then an optional fraction, then a required zone, and refuses
// anything left over. For example, "2024-01-02T09:30:00.1234-05:00" has 123 ms and an offset of
// -300 minutes. Subtracting that offset gives 14:30:00 UTC, so the result is 1704205800123.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.f+](Z|+HH:MM|-HH:MM)
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    // The digit groups are tested first: once the seconds are present the text has at least 19
    // characters, so the separator reads that follow stay inside it.
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const date::year_month_day ymd{date::year(static_cast<int>(*year)), date::month(*month), date::day(*day)};
    // The calendar test refuses dates such as 30 February. A second of 60 is let through for leap
    // seconds and rolls over in the sum below, so 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t ms = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t first = at;
        // The first digit is worth 100 ms, the second 10, the third 1. After that integer division
        // leaves a scale of 0, so ".5" is 500 ms and ".1239" is 123 ms, cut and not rounded.
        std::int64_t scale = 100;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            ms += (s[at] - '0') * scale; // digits below the millisecond count for nothing
            scale /= 10;
            ++at;
        }
        if (at == first)
            return std::nullopt;
    }
    // A time without a zone is refused rather than taken as UTC.
    if (at >= s.size())
        return std::nullopt;
    std::int64_t offset_min = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        const auto oh = digits(s, at + 1, 2);
        const auto om = digits(s, at + 4, 2);
        // The minute digits end at `at + 6`, so their presence proves that the colon's position
        // can be read.
        if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset_min = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 60 + *om);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size())
        return std::nullopt;
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
    return secs * 1000 + ms;
}

// Drops the milliseconds downwards, so -1 ms becomes "1969-12-31T23:59:59Z" and not the epoch
// itself. Years outside 0 to 9999 give none, because the four-digit year field could not hold
// them; bars_path supplies a fallback for that case.
std::optional<std::string> format_rfc3339_seconds(std::int64_t utc_ms) {
    using namespace std::chrono;
    // Floored to the second and the day, also before the epoch.
    const auto secs = date::floor<seconds>(date::sys_time<milliseconds>(milliseconds(utc_ms)));
    const auto day = date::floor<date::days>(secs);
    const date::year_month_day ymd{day};
    if (ymd.year() < date::year(0) || ymd.year() > date::year(9999))
        return std::nullopt;
    const date::hh_mm_ss<seconds> tod{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// ---- credentials and tickers ----------------------------------------------------------------

std::optional<AlpacaCredentials> parse_alpaca_credentials(const std::optional<std::string>& key) {
    if (!key)
        return std::nullopt;
    const std::string_view text = kx_model::trim_unicode_space(*key);
    if (text.empty())
        return std::nullopt;
    // Separators are tried in a fixed order: colon, comma, then white space. A colon anywhere
    // wins, so "id:a,b" yields the secret "a,b". The text is already trimmed, so a white-space
    // separator can only lie between two parts.
    std::size_t at = text.find(':');
    std::size_t width = 1;
    if (at == std::string_view::npos)
        at = text.find(',');
    if (at == std::string_view::npos) {
        const auto space = first_unicode_space(text);
        if (!space)
            return std::nullopt;
        // The width matters here, since a Unicode space may take several bytes and the secret must
        // start after all of them. Further spaces in a row are removed by the trims below.
        std::tie(at, width) = *space;
    }
    const std::string_view id = kx_model::trim_unicode_space(text.substr(0, at));
    const std::string_view secret = kx_model::trim_unicode_space(text.substr(at + width));
    if (id.empty() || secret.empty())
        return std::nullopt;
    return AlpacaCredentials{std::string(id), std::string(secret)};
}

// ---- construction ---------------------------------------------------------------------------

AlpacaUsAdapter::AlpacaUsAdapter(Private, UserMarketApi api, std::shared_ptr<const AlpacaOptions> options,
                                 std::shared_ptr<const kx_datahub::Clock> clock,
                                 std::shared_ptr<const std::vector<kx_model::SymbolInfo>> catalog,
                                 UsPriceMaps maps)
    : api_(std::move(api)), options_(std::move(options)), clock_(std::move(clock)),
      catalog_(std::move(catalog)), maps_(std::move(maps)) {}

// Normalises the base address before anything is built, so a bad one fails here and no adapter
// exists. Each call starts with its own empty price maps; adapters derived through clone or
// with_config carry on with these.
HubResult<std::shared_ptr<AlpacaUsAdapter>>
AlpacaUsAdapter::create(AlpacaOptions options, std::shared_ptr<const kx_datahub::Clock> clock) {
    auto base = user_api::normalize_endpoint(options.rest_base);
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    // ws_url compares configured bases with the normalised form.
    options.rest_base = std::move(*base);
    // The clock is passed by copy here because it is moved into the adapter afterwards.
    auto api = UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec, clock);
    return std::make_shared<AlpacaUsAdapter>(
        Private{}, std::move(api), std::make_shared<const AlpacaOptions>(std::move(options)),
        std::move(clock),
        std::make_shared<const std::vector<kx_model::SymbolInfo>>(yahoo::default_us_catalog()),
        UsPriceMaps{});
}

// Unwraps the result without handling an error, so the default options must hold a base that
// normalize_endpoint accepts.
std::shared_ptr<AlpacaUsAdapter> AlpacaUsAdapter::make() {
    return create().value();
}

// Copies the handles and not the catalog or options behind them. fetch_quote_snapshots relies on
// this to keep its state alive across waits.
std::shared_ptr<AlpacaUsAdapter> AlpacaUsAdapter::clone() const {
    return std::make_shared<AlpacaUsAdapter>(Private{}, api_, options_, clock_, catalog_, maps_);
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
AlpacaUsAdapter::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    // Without an endpoint the base from the options is used, so leaving it out returns to the
    // preset rather than keeping an earlier override. This adapter stays as it is; the new one
    // shares its options, clock, catalog and price maps.
    auto api = api_.configured(api_key, endpoint ? *endpoint : options_->rest_base);
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    return std::make_shared<AlpacaUsAdapter>(Private{}, std::move(*api), options_, clock_, catalog_, maps_);
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities AlpacaUsAdapter::capabilities() const {
    kx_datahub::ProviderCapabilities c;
    c.id = std::string(kProviderId);
    c.display_name = std::string(kDisplayName);
    c.markets = {kx_model::Market::Us};
    // This is the base from the options, even when with_config has set another endpoint.
    c.preset_endpoint = options_->rest_base;
    c.max_bars_per_request = kBarLimit;
    c.rate_limit_capacity = kBucketCapacity;
    c.rate_limit_refill_per_sec = kBucketRefillPerSec;
    // Depends on the credentials held now, so the answer can differ between an adapter and the one
    // with_config makes from it.
    c.supports_websocket = credentials().has_value();
    c.requires_api_key = true;
    c.supports_endpoint_config = true;
    return c;
}

kx_datahub::ProviderTraits AlpacaUsAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::CachedSearch;
    t.provides_tickers = true;
    return t;
}

// Refuses second-based timeframes, the same ones for which bars_timeframe in the REST code has no
// translation. Keep the two in step. The unit is read only after the timeframe is known to be
// custom.
HubResult<void> AlpacaUsAdapter::validate_timeframe(Timeframe tf) const {
    if (tf.kind() == Timeframe::Kind::S1 ||
        (tf.is_custom() && tf.unit() == kx_model::CustomTimeframeUnit::Second))
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe(std::string(kProviderId), tf));
    return {};
}

// ---- requests -------------------------------------------------------------------------------

HubResult<http::Request> AlpacaUsAdapter::get_authed(std::string_view path) const {
    const auto creds = credentials();
    // Missing credentials are a configuration error and stop the call before a request is built.
    if (!creds)
        return kx_datahub::hub_error(DataHubError::invalid_config(std::string(kCredentialsMessage)));
    auto req = api_.get_unauthed(path);
    if (!req)
        return req;
    // Refused here rather than by the HTTP library, and without showing the value.
    if (!user_api::header_value_ok(creds->key_id) || !user_api::header_value_ok(creds->secret_key))
        return kx_datahub::hub_error(
            DataHubError::network("Alpaca credentials hold a character a request header cannot carry"));
    req->header("APCA-API-KEY-ID", creds->key_id, true);
    req->header("APCA-API-SECRET-KEY", creds->secret_key, true);
    return req;
}

// Times one authorised request for a latest trade, including building it and decoding the reply.
// Clock and client are copied first, so nothing after the wait reads the adapter.
rt::Task<HubResult<kx_datahub::Duration>> AlpacaUsAdapter::connection_latency() {
    const auto clock = clock_;
    const auto api = api_;
    const auto started = clock->now_steady();
    auto req = get_authed(kProbePath);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto body = co_await api.read_json<kx_model::json::Value>(std::move(*req));
    if (!body)
        co_return kx_datahub::hub_error(std::move(body.error()));
    // An answer that decodes as JSON but has no numeric trade price counts as a failed probe, so
    // reachability alone is not enough.
    const kx_model::json::Value* trade = body->find("trade");
    const kx_model::json::Value* price = trade ? trade->find("p") : nullptr;
    if (!price || !price->is_number())
        co_return kx_datahub::hub_error(DataHubError::parse("Invalid Alpaca trade response"));
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

// ---- search ---------------------------------------------------------------------------------

rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
AlpacaUsAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    std::vector<kx_model::SymbolInfo> out;
    // Another market is not an error: the search succeeds with an empty list.
    if (market && *market != kx_model::Market::Us)
        co_return out;
    const std::string_view trimmed = kx_model::trim_unicode_space(query);
    if (trimmed.empty())
        co_return *catalog_;
    // Only the query and the display name are upper-cased. Codes are compared as stored, so a
    // catalog code in lower case would not be found.
    const std::string q = yahoo::ascii_upper(trimmed);
    bool exact = false;
    for (const auto& entry : *catalog_) {
        if (entry.id.code().find(q) != std::string::npos ||
            yahoo::ascii_upper(entry.display_name).find(q) != std::string::npos) {
            exact = exact || entry.id.code() == q;
            out.push_back(entry);
        }
    }
    // Digits and longer texts are excluded, so "BRK.B" passes while "APPLE INC" does not.
    const bool ticker_shaped = q.size() <= 6 && std::all_of(q.begin(), q.end(), [](char c) {
                                   return (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
                               });
    // A partial match does not suppress the made-up entry. With AAPL but not AAP in the catalog,
    // the query "aap" gives AAPL first and then "AAP (US Equity)". The exchange is set to NASDAQ
    // without a lookup, and a code that SymbolId refuses adds nothing.
    if (!exact && ticker_shaped) {
        if (auto id = SymbolId::make(kx_model::Market::Us, "NASDAQ", q)) {
            out.push_back(
                kx_model::SymbolInfo{*id, fmt::format("{} (US Equity)", q), q, "USD", yahoo::us_meta()});
        }
    }
    co_return out;
}

} // namespace kx_adapters::alpaca_us
