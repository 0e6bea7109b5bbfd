// The Alpaca adapter's REST side against the loopback Alpaca service: the credential split and
// where the credentials travel, configuration, the latest-trade probe, the bars request and its
// answer, snapshots in chunks with their sessions, and the search over the seed catalog.

#include "kx_adapters/alpaca/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"

#include "testkit/alpaca_fake.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace alpaca_rest_test {
namespace {

namespace al = kx_adapters::alpaca_us;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using Kind = kx_datahub::DataHubError::Kind;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using testkit::AlpacaFake;
using yahoo_test::ny;

constexpr char kCredentialsText[] =
    "invalid provider configuration: Enter Alpaca credentials as KEY_ID:SECRET_KEY in Data Sources.";

// Takes codes as a test writes them, such as " brk.b " or "abc", and relies on SymbolId::make
// accepting them; value() does not return normally if it refuses.
SymbolId us(const std::string& code, const char* exchange = "NASDAQ") {
    return SymbolId::make(kx_model::Market::Us, exchange, code).value();
}

// Gives each test its own clock, runtime and loopback service. The helpers block the test thread
// until the adapter's task has finished on the runtime, so a test can look at the recorded
// requests right after a call returns.
class AlpacaRest : public ::testing::Test {
protected:
    // The adapter configured for the fake with `key`, its clock at `now`.
    std::shared_ptr<al::AlpacaUsAdapter> adapter(std::optional<std::string> key,
                                                 std::optional<std::string> endpoint = std::nullopt) {
        al::AlpacaOptions o;
        // Both addresses point at the loopback service, so requests made without an explicit
        // endpoint also stay on this machine.
        o.rest_base = fake.base_url();
        o.stream = fake.stream_url();
        auto registered = al::AlpacaUsAdapter::create(o, clock).value();
        auto configured = registered->with_config(std::move(key), std::move(endpoint));
        EXPECT_TRUE(configured) << configured.error().message();
        // with_config answers through a more general pointer; the helpers below take the concrete
        // adapter, so it is cast back.
        return std::dynamic_pointer_cast<al::AlpacaUsAdapter>(*configured);
    }
    // Registers a new adapter on each call, with its own token bucket and price maps. Tests that
    // need state to carry over from one request to the next keep the returned pointer instead of
    // calling this again.
    std::shared_ptr<al::AlpacaUsAdapter> keyed() { return adapter(fake.key_text()); }

    kx_datahub::HubResult<kx_datahub::ObservedBars> bars(al::AlpacaUsAdapter& a, BarRequest r) {
        return rt::block_on(runtime, a.fetch_observed_bars(std::move(r)));
    }
    kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>> quotes(al::AlpacaUsAdapter& a,
                                                                       std::vector<SymbolId> symbols) {
        return rt::block_on(runtime, a.fetch_quote_snapshots(std::move(symbols)));
    }
    std::map<std::string, std::string> last_query(std::string_view path, bool prefix = false) {
        auto rs = fake.requests(path, prefix);
        // The expectation records the failure but lets the test run on, so the empty case must
        // still return a map instead of touching back().
        EXPECT_FALSE(rs.empty());
        return rs.empty() ? std::map<std::string, std::string>{}
                          : testkit::EastmoneyFake::query_of(rs.back());
    }

    // 2024-06-03 15:00:00.789 UTC, a Monday.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(1'717'426'800'789);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    AlpacaFake fake;
};

// ---- credentials ------------------------------------------------------------------------------

TEST(AlpacaCredentials, SplitAtTheFirstSeparatorOfThePreferredKind) {
    // The kind of separator decides before its position: a colon first, then a comma, then white
    // space, and within a kind the first one found. Both halves are trimmed afterwards and neither
    // may be empty: "ab : " splits at the colon into "ab" and nothing, so it is refused.
    const struct {
        std::optional<std::string> text;
        std::optional<al::AlpacaCredentials> split;
    } cases[] = {
        {"PKID:SECRET", al::AlpacaCredentials{"PKID", "SECRET"}},
        {"a,b:c", al::AlpacaCredentials{"a,b", "c"}},      // a colon wins over a comma before it
        {"a:b,c", al::AlpacaCredentials{"a", "b,c"}},      // and the comma stays in the secret
        {"a,b c", al::AlpacaCredentials{"a", "b c"}},      // a comma wins over a space
        {"a\tb", al::AlpacaCredentials{"a", "b"}},         // a tab
        {"a\u3000b", al::AlpacaCredentials{"a", "b"}},     // an ideographic space
        {"a\u00A0b c", al::AlpacaCredentials{"a", "b c"}}, // the first white space only
        {"  a  :  b  ", al::AlpacaCredentials{"a", "b"}},
        {"\u2003a:b\u2003", al::AlpacaCredentials{"a", "b"}},
        {"a:b:c", al::AlpacaCredentials{"a", "b:c"}},
        {":ab", std::nullopt},
        {"ab:", std::nullopt},
        {"ab : ", std::nullopt},
        {"ab", std::nullopt},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(al::parse_alpaca_credentials(c.text), c.split);
    }
}

// What the interface saves splits back into the key id and secret it was made of.
TEST(AlpacaCredentials, TheInterfacesKeyTextsSplitBackIntoTheirHalves) {
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/ui/alpaca_key_vectors.json");
    ASSERT_TRUE(in.good());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    std::size_t saved = 0;
    for (const json::Value& c : doc->find("cases")->as_array()) {
        const json::Value* token = c.find("token");
        // A null token stands for a case in which the interface saves nothing, so there is no text
        // to split.
        if (token->is_null())
            continue;
        ++saved;
        SCOPED_TRACE(token->as_string());
        EXPECT_EQ(al::parse_alpaca_credentials(token->as_string()),
                  (al::AlpacaCredentials{c.find("keyId")->as_string(), c.find("secretKey")->as_string()}));
    }
    // Keeps the loop from passing without having compared anything, for example if the file held
    // only null tokens.
    EXPECT_GE(saved, 5u);
}

TEST_F(AlpacaRest, CredentialsTravelOnlyInTheirTwoSensitiveHeaders) {
    fake.set_bars("AAPL", {AlpacaFake::bar("2024-06-03T14:30:00Z", 1, 2, 0.5, 1.5, 10)});
    auto a = keyed();
    auto got = bars(*a, {us("AAPL"), Timeframe::M1, 10});
    ASSERT_TRUE(got) << got.error().message();
    const auto sent = fake.requests("/v2/stocks/AAPL/bars");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("APCA-API-KEY-ID"), fake.key_id());
    EXPECT_EQ(sent[0].header("APCA-API-SECRET-KEY"), fake.secret());
    EXPECT_FALSE(sent[0].header("Authorization"));
    // The target holds path and query, so neither half of the pair may show up in the requested
    // address.
    EXPECT_EQ(sent[0].target.find(fake.key_id()), std::string::npos);
    EXPECT_EQ(sent[0].target.find("s3cret"), std::string::npos);
    auto req = a->get_authed("/x");
    ASSERT_TRUE(req);
    // Checks all headers of the request, not just the two credential ones, so a header added later
    // without the mark fails here.
    for (const auto& h : req->headers)
        EXPECT_TRUE(h.sensitive) << h.name;

    // Without a usable pair nothing is sent; the credentials are looked at before the address.
    const struct {
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
    } refused[] = {
        {"oneword", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {fake.key_text(), "  "}};
    // The last case has a well-formed key and a blank endpoint, yet gets the credentials message
    // as well. All three kinds of call are tried because each must stop before sending.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key.value_or("<none>"));
        auto b = adapter(c.key, c.endpoint);
        EXPECT_EQ(bars(*b, {us("AAPL"), Timeframe::M1, 10}).error().message(), kCredentialsText);
        EXPECT_EQ(quotes(*b, {us("AAPL")}).error().message(), kCredentialsText);
        EXPECT_EQ(rt::block_on(runtime, b->connection_latency()).error().message(), kCredentialsText);
    }
    // Still the single bars request from the start of the test: none of the twelve refused calls
    // reached the service.
    EXPECT_EQ(fake.rest().request_count(), 1u);

    // A key with a line break never becomes a header.
    auto registered = al::AlpacaUsAdapter::create({.rest_base = fake.base_url()}).value();
    auto broken = registered->with_config("PKID:SEC\r\nX-Evil: 1", std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), Kind::InvalidConfig);
    // The error text must not repeat any part of the rejected key, since messages can end up on
    // screen or in a log.
    EXPECT_EQ(broken.error().message().find("SEC"), std::string::npos);
}

// ---- configuration ----------------------------------------------------------------------------

TEST(AlpacaConfig, CopiesNameTheirEndpointAndShareTheBucket) {
    auto registered = al::AlpacaUsAdapter::make();
    EXPECT_EQ(registered->cache_id(), "us-alpaca");
    EXPECT_EQ(registered->id(), "us-alpaca");
    const auto caps = registered->capabilities();
    EXPECT_EQ(caps.display_name, "Alpaca \u00B7 Real-Time US WebSocket (IEX)");
    // The size counts bytes: the name has 37 characters, and the middle dot takes two bytes in
    // UTF-8.
    EXPECT_EQ(caps.display_name.size(), 38u);
    EXPECT_EQ(caps.preset_endpoint, "https://data.alpaca.markets");
    EXPECT_EQ(caps.max_bars_per_request, 5000u);
    EXPECT_EQ(caps.rate_limit_capacity, 20.0);
    EXPECT_EQ(caps.rate_limit_refill_per_sec, 3.0);
    EXPECT_EQ(caps.markets, std::vector<kx_model::Market>{kx_model::Market::Us});
    EXPECT_FALSE(caps.supports_websocket);
    EXPECT_TRUE(caps.requires_api_key);
    EXPECT_TRUE(caps.supports_endpoint_config);
    EXPECT_EQ(registered->traits().catalog_mode, kx_datahub::CatalogMode::CachedSearch);
    EXPECT_TRUE(registered->traits().provides_tickers);

    // The cache id is the provider id, an @ and the endpoint without its trailing slash. With no
    // endpoint given the preset one is used, while an empty string leaves the bare id and switches
    // the stream off. A key that does not split, "oneword", is still accepted as configuration but
    // offers no stream.
    const struct {
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        const char* cache_id;
        bool websocket;
    } cases[] = {
        {"PK:S", std::nullopt, "us-alpaca@https://data.alpaca.markets", true},
        {"oneword", std::nullopt, "us-alpaca@https://data.alpaca.markets", false},
        {"PK:S", "https://alpaca.example.test/base/", "us-alpaca@https://alpaca.example.test/base", true},
        {"PK:S", "http://127.0.0.1:9/", "us-alpaca@http://127.0.0.1:9", true},
        {"PK:S", "", "us-alpaca", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_id);
        auto copy = registered->with_config(c.key, c.endpoint);
        ASSERT_TRUE(copy) << copy.error().message();
        EXPECT_EQ((*copy)->cache_id(), c.cache_id);
        EXPECT_EQ((*copy)->capabilities().supports_websocket, c.websocket);
        // Copies made for different keys or endpoints hold the same limiter, so saving new
        // settings does not hand out a fresh allowance.
        EXPECT_EQ((*copy)->rate_limiter(), registered->rate_limiter());
    }
    auto plain = registered->with_config("PK:S", "http://alpaca.example.test");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "invalid provider configuration: Enter an HTTPS API base URL, or a local "
              "HTTP address, without credentials, query or fragment.");
}

TEST(AlpacaConfig, TimeframesInSecondsAreRefused) {
    auto a = al::AlpacaUsAdapter::make();
    for (const Timeframe tf : {Timeframe::S1, Timeframe::custom(30, kx_model::CustomTimeframeUnit::Second)}) {
        auto r = a->validate_timeframe(tf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("provider 'us-alpaca' does not support timeframe {}", tf));
    }
    // Timeframes without a native counterpart, such as three or 45 minutes, pass as well, because
    // they are resampled from shorter bars.
    for (const Timeframe tf : {Timeframe::M3, Timeframe::H4, Timeframe::Mo1,
                               Timeframe::custom(45, kx_model::CustomTimeframeUnit::Minute)})
        EXPECT_TRUE(a->validate_timeframe(tf)) << fmt::format("{}", tf);
}

// ---- probe ------------------------------------------------------------------------------------

TEST_F(AlpacaRest, TheProbeTimesOneLatestTradeWithAPrice) {
    // Success needs a numeric price and nothing more. The first case passes with an unreadable
    // trade time and the second with a price of zero, whereas a missing, null or text price is a
    // parse error.
    const struct {
        const char* what;
        testkit::HttpReply reply;
        std::optional<std::string> error; // none: success
    } cases[] = {
        {"price", testkit::HttpReply::json(R"({"symbol":"AAPL","trade":{"p":187.5,"t":"x"}})"), std::nullopt},
        {"zero", testkit::HttpReply::json(R"({"trade":{"p":0}})"), std::nullopt},
        {"no trade", testkit::HttpReply::json(R"({"symbol":"AAPL"})"),
         "upstream parse error: Invalid Alpaca trade response"},
        {"text price", testkit::HttpReply::json(R"({"trade":{"p":"187.5"}})"),
         "upstream parse error: Invalid Alpaca trade response"},
        {"null price", testkit::HttpReply::json(R"({"trade":{"p":null}})"),
         "upstream parse error: Invalid Alpaca trade response"},
        {"not json", testkit::HttpReply::json("<html>"),
         "upstream parse error: Invalid market data (Syntax at "},
        {"429", AlpacaFake::rate_limited(30), "rate limited by provider 'us-alpaca'"},
        {"418", testkit::HttpReply::json("{}", 418),
         "upstream network error: Market API returned HTTP 418 I'm a teapot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.fail_next("/v2/stocks/AAPL/trades/latest", c.reply);
        // A new adapter for each case, so the rate-limited answer cannot influence the case after
        // it.
        auto got = rt::block_on(runtime, keyed()->connection_latency());
        if (c.error) {
            ASSERT_FALSE(got);
            // rfind with position 0 tests for a prefix. The case that is not JSON needs this, as
            // its expected text stops just before the position the parser reports.
            EXPECT_EQ(got.error().message().rfind(*c.error, 0), 0u) << got.error().message();
        } else {
            EXPECT_TRUE(got) << got.error().message();
        }
    }
    const auto sent = fake.requests("/v2/stocks/AAPL/trades/latest");
    // One request per case also shows that a failed probe is not tried again.
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent.back().target, "/v2/stocks/AAPL/trades/latest?feed=iex");
}

// ---- bars -------------------------------------------------------------------------------------

TEST_F(AlpacaRest, TheBarsQueryCoversFourTimesTheBarsAskedForAtLeastFourteenDays) {
    using U = kx_model::CustomTimeframeUnit;
    const std::int64_t now = clock->now_utc_ms();
    const std::int64_t day = 86'400'000;
    // Writes whole seconds, so the clock's 789 milliseconds vanish and now reads 15:00:00Z.
    const auto at = [](std::int64_t ms) { return al::format_rfc3339_seconds(ms).value(); };
    // Each row gives a request and the query it must lead to. The columns below tie together: the
    // requested timeframe picks the source bars, the limit is adjusted for them, and the adjusted
    // limit sets how far back the window reaches.
    const struct {
        Timeframe tf;
        std::uint32_t limit;
        // An empty bound means the default window. The start of 400'000'000'000'000 ms lies about
        // 12,675 years after 1970, which does not fit a four-digit year.
        std::optional<std::int64_t> from, to;
        // The longest native bar that divides the requested one: 45 minutes come from 15Min, 90
        // from 30Min, and 7 only from 1Min. Longer units use one hour, day, week or month as the
        // source.
        const char* timeframe;
        // Native timeframes send the limit held between 1 and 5000, so 0 becomes 1 and 20000
        // becomes 5000. Resampled ones send four times the limit, held between 50 and 10000: 10
        // becomes 50, 1000 becomes 4000 and 20000 becomes 10000.
        const char* limit_sent;
        // The default start is the limit sent, times the length of the requested timeframe, times
        // four, before the end. 500 daily bars reach back 2000 days; 100 minutes would reach back
        // only 400, so the fourteen days apply. For resampled rows the length is that of the
        // result: two hours for H2, not one. A month counts as 30 days, so ten of them make 1200.
        std::string start, end;
    } cases[] = {
        {Timeframe::M1, 100, {}, {}, "1Min", "100", at(now - 14 * day), "2024-06-03T15:00:00Z"},
        {Timeframe::D1, 500, {}, {}, "1Day", "500", at(now - 2000 * day), at(now)},
        {Timeframe::M3, 10, {}, {}, "1Min", "50", at(now - 14 * day), at(now)},
        {Timeframe::H2, 1000, {}, {}, "1Hour", "4000", at(now - 4000LL * 7'200'000 * 4), at(now)},
        {Timeframe::M5, 10, {}, {}, "5Min", "10", at(now - 14 * day), at(now)},
        {Timeframe::M15, 10, {}, {}, "15Min", "10", at(now - 14 * day), at(now)},
        {Timeframe::M30, 10, {}, {}, "30Min", "10", at(now - 14 * day), at(now)},
        {Timeframe::H1, 10, {}, {}, "1Hour", "10", at(now - 14 * day), at(now)},
        {Timeframe::H4, 10, {}, {}, "1Hour", "50", at(now - 50LL * 14'400'000 * 4), at(now)},
        {Timeframe::W1, 10, {}, {}, "1Week", "10", at(now - 280 * day), at(now)},
        {Timeframe::Mo1, 10, {}, {}, "1Month", "10", at(now - 1200 * day), at(now)},
        {Timeframe::custom(10, U::Minute), 10, {}, {}, "5Min", "50", at(now - 14 * day), at(now)},
        {Timeframe::custom(45, U::Minute), 10, {}, {}, "15Min", "50", at(now - 14 * day), at(now)},
        {Timeframe::custom(90, U::Minute), 10, {}, {}, "30Min", "50", at(now - 14 * day), at(now)},
        {Timeframe::custom(7, U::Minute), 10, {}, {}, "1Min", "50", at(now - 14 * day), at(now)},
        {Timeframe::custom(3, U::Hour), 10, {}, {}, "1Hour", "50", at(now - 50LL * 10'800'000 * 4), at(now)},
        {Timeframe::custom(2, U::Day), 10, {}, {}, "1Day", "50", at(now - 400 * day), at(now)},
        {Timeframe::custom(2, U::Week), 10, {}, {}, "1Week", "50", at(now - 2800 * day), at(now)},
        {Timeframe::custom(2, U::Month), 10, {}, {}, "1Month", "50", at(now - 12000 * day), at(now)},
        {Timeframe::M1, 20000, {}, {}, "1Min", "5000", at(now - 14 * day), at(now)},
        {Timeframe::M3, 20000, {}, {}, "1Min", "10000", at(now - 10000LL * 180'000 * 4), at(now)},
        {Timeframe::M1, 0, {}, {}, "1Min", "1", at(now - 14 * day), at(now)},
        // An end after now is now; one before it is used, in whole seconds; a start as given.
        {Timeframe::M1, 10, {}, now + day, "1Min", "10", at(now - 14 * day), at(now)},
        {Timeframe::M1,
         10,
         {},
         ny(2024, 5, 1, 12, 0) + 999,
         "1Min",
         "10",
         at(ny(2024, 5, 1, 12, 0) - 14 * day),
         "2024-05-01T16:00:00Z"},
        {Timeframe::M1, 10, now + day, {}, "1Min", "10", at(now + day), at(now)},
        // A window reaching before the epoch starts there; a year past 9999 reads as now.
        {Timeframe::Mo1, 5000, {}, {}, "1Month", "5000", "1970-01-01T00:00:00Z", at(now)},
        {Timeframe::M1, 10, 400'000'000'000'000, {}, "1Min", "10", at(now), at(now)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} limit {} from {} to {}", c.tf, c.limit, c.from.value_or(0), c.to.value_or(0)));
        // A fresh bucket each time: a wait for a token would move the clock.
        auto got = bars(*keyed(), {us("aapl"), c.tf, c.limit, c.from, c.to});
        ASSERT_TRUE(got) << got.error().message();
        const auto q = last_query("/v2/stocks/AAPL/bars");
        // The whole map is compared, so a parameter too many fails just like a missing or
        // different one.
        const std::map<std::string, std::string> expected{
            {"timeframe", c.timeframe}, {"limit", c.limit_sent}, {"start", c.start}, {"end", c.end},
            {"adjustment", "raw"},      {"feed", "iex"},         {"sort", "desc"}};
        EXPECT_EQ(q, expected);
    }
}

TEST_F(AlpacaRest, CodesArePercentEncodedAndPathNamesAreRefused) {
    auto a = keyed();
    // The code goes out trimmed and upper-cased. A dot stays as it is in the path, while the space
    // inside the second code becomes %20.
    ASSERT_TRUE(bars(*a, {us(" brk.b "), Timeframe::D1, 5}));
    ASSERT_TRUE(bars(*a, {us("A B"), Timeframe::D1, 5}));
    const auto sent = fake.requests("/v2/stocks/", true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target.rfind("/v2/stocks/BRK.B/bars?", 0), 0u) << sent[0].target;
    EXPECT_EQ(sent[1].target.rfind("/v2/stocks/A%20B/bars?", 0), 0u) << sent[1].target;
    // As path segments these two names mean the current and the parent directory, so the address
    // would resolve to a different resource. Percent-encoding would not help, as the dot is left
    // unencoded.
    for (const char* code : {".", ".."}) {
        auto got = bars(*a, {us(code), Timeframe::D1, 5});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::InvalidConfig);
    }
    for (const Timeframe tf : {Timeframe::S1, Timeframe::custom(30, kx_model::CustomTimeframeUnit::Second)}) {
        auto got = bars(*a, {us("AAPL"), tf, 5});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::UnsupportedTimeframe);
    }
    // Only the two good codes were sent; bad codes and second-based timeframes are refused before
    // a request is made.
    EXPECT_EQ(fake.rest().request_count(), 2u);
}

// The provider is asked for the newest bars first; whatever order and repeats it sends, the
// bars come back ascending, one per time (the first met in the provider's order from the end),
// from the one request: the paging token is not followed.
TEST_F(AlpacaRest, BarsComeBackAscendingAndUniqueFromOneRequest) {
    const auto t = [](int minute) { return fmt::format("2024-06-03T14:{:02}:00Z", minute); };
    // Minute 31 appears twice, closing at 1 and later at 9. Read from the end of the answer the 9
    // is met first, so it is the one kept. Minute 34 is the sixth row and falls outside the limit
    // of five.
    fake.set_bars("AAPL",
                  {AlpacaFake::bar(t(33), 3, 3, 3, 3, 3), AlpacaFake::bar(t(31), 1, 1, 1, 1, 1),
                   AlpacaFake::bar(t(32), 2, 2, 2, 2, 2), AlpacaFake::bar(t(31), 9, 9, 9, 9, 9),
                   AlpacaFake::bar(t(30), 0.5, 0.5, 0.5, 0.5, 5), AlpacaFake::bar(t(34), 4, 4, 4, 4, 4)});
    auto got = bars(*keyed(), {us("AAPL"), Timeframe::M1, 5});
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::int64_t, double>> seen;
    for (const auto& b : got->bars)
        seen.emplace_back(b.time, b.close);
    const std::int64_t m30 = al::parse_rfc3339_ms(t(30)).value();
    // The fake sent the first five rows and a token for the sixth, which is never asked for.
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, double>>{
                        {m30, 0.5}, {m30 + 60'000, 9}, {m30 + 120'000, 2}, {m30 + 180'000, 3}}));
    // The time of the newest bar returned, not the end of the window that was asked for.
    EXPECT_EQ(got->observed_through, m30 + 180'000);
    EXPECT_EQ(fake.rest().request_count(), 1u);

    // The same bars through fetch_bars.
    auto plain = rt::block_on(runtime, keyed()->fetch_bars({us("AAPL"), Timeframe::M1, 5}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, got->bars);
}

TEST_F(AlpacaRest, CorruptBarsAreDroppedOneByOne) {
    fake.set_bars("AAPL",
                  {
                      AlpacaFake::bar("2024-06-03T14:36:00Z", 1, 2, 0.5, 1.5, -5),          // volume 0
                      AlpacaFake::bar("2024-06-03T14:35:00Z", 1, 1.2, 0.5, 1.5, 10),        // high < close
                      AlpacaFake::bar("2024-06-03T14:34Z", 1, 2, 0.5, 1.5, 10),             // not RFC 3339
                      AlpacaFake::bar("1970-01-01T00:00:00Z", 1, 2, 0.5, 1.5, 10),          // the epoch
                      AlpacaFake::bar("2024-06-03T10:33:00.9999-04:00", 1, 2, 0.5, 1.5, 7), // an offset
                  });
    auto got = bars(*keyed(), {us("AAPL"), Timeframe::M1, 10});
    ASSERT_TRUE(got) << got.error().message();
    // The first and the last row survive. The negative volume is read as 0 and costs the bar
    // nothing else, while inconsistent prices, an unreadable time or a time of zero remove the
    // whole row. The survivors change places because the result ascends.
    ASSERT_EQ(got->bars.size(), 2u);
    EXPECT_EQ(got->bars[0].time, ny(2024, 6, 3, 10, 33) + 999); // sub-millisecond digits cut off
    EXPECT_EQ(got->bars[0].volume, 7);
    EXPECT_EQ(got->bars[1], (kx_model::Bar{ny(2024, 6, 3, 10, 36), 1, 2, 0.5, 1.5, 0}));
}

TEST_F(AlpacaRest, BodiesThatAreNotBarsFailWhole) {
    // Here the shape of the answer is wrong, not the values of one row, so a single bad bar fails
    // the lot. A missing or null field, a number in place of the time text, a repeated member and
    // text after the document all count. Three looser shapes still pass: no bars member at all,
    // bars nested in an outer array, and bars written as plain arrays.
    const struct {
        const char* body;
        std::optional<std::size_t> bars; // none: a parse failure
    } cases[] = {
        {R"({"symbol":"AAPL"})", 0},
        {R"([[]])", 0},
        {R"([[{"t":"2024-06-03T14:30:00Z","o":1,"h":2,"l":0.5,"c":1.5,"v":10}]])", 1},
        {R"({"bars":[["2024-06-03T14:30:00Z",1,2,0.5,1.5,10]]})", 1},
        {R"({"bars":null})", std::nullopt},
        {R"({"bars":[{"t":"2024-06-03T14:30:00Z","o":1,"h":2,"l":0.5,"c":1.5}]})", std::nullopt},
        {R"({"bars":[{"t":"2024-06-03T14:30:00Z","o":1,"h":2,"l":0.5,"c":null,"v":1}]})", std::nullopt},
        {R"({"bars":[{"t":1717425000,"o":1,"h":2,"l":0.5,"c":1.5,"v":1}]})", std::nullopt},
        {R"({"bars":[],"bars":[]})", std::nullopt},
        {R"({"bars":[]} x)", std::nullopt},
    };
    auto a = keyed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.fail_next("/v2/stocks/AAPL/bars", testkit::HttpReply::json(c.body));
        auto got = bars(*a, {us("AAPL"), Timeframe::M1, 10});
        if (c.bars) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->bars.size(), *c.bars);
        } else {
            ASSERT_FALSE(got);
            // Only the prefix is compared, since the text in the parentheses depends on where and
            // why the parser stopped.
            EXPECT_EQ(got.error().message().rfind("upstream parse error: Invalid market data (", 0), 0u)
                << got.error().message();
        }
    }
    const struct {
        testkit::HttpReply reply;
        const char* message;
    } statuses[] = {
        {AlpacaFake::rate_limited(60), "rate limited by provider 'us-alpaca'"},
        {testkit::HttpReply::json("{}", 403),
         "upstream network error: Market API returned HTTP 403 Forbidden"},
        {testkit::HttpReply::json("{}", 422),
         "upstream network error: Market API returned HTTP 422 Unprocessable Entity"},
    };
    for (const auto& s : statuses) {
        fake.fail_next("/v2/stocks/AAPL/bars", s.reply);
        // Each status gets a new adapter, so that nothing the rate-limited answer leaves behind
        // can reach the 403 and 422 cases.
        EXPECT_EQ(bars(*keyed(), {us("AAPL"), Timeframe::M1, 10}).error().message(), s.message);
    }
}

// Resampled into New York equity buckets, then the newest `limit` kept.
TEST_F(AlpacaRest, ResampledBarsAndTheLimitKeepTheNewest) {
    std::vector<std::string> minutes;
    // Rows are numbered by minute so that the merged values can be told apart: minute m opens at
    // 10 + m, peaks at 11 + m, bottoms at 9 + m and closes at 10.5 + m. 13:30 UTC is 09:30 in New
    // York on this date.
    for (int m = 8; m >= 0; --m) // 09:30 to 09:38, newest first
        minutes.push_back(
            AlpacaFake::bar(fmt::format("2024-06-03T13:3{}:00Z", m), 10 + m, 11 + m, 9 + m, 10.5 + m, 1));
    fake.set_bars("AAPL", minutes);
    auto got = bars(*keyed(), {us("AAPL"), Timeframe::M3, 2});
    ASSERT_TRUE(got) << got.error().message();
    // The 09:33 bar merges minutes 3 to 5: open 13 from the first, high 16 from the last, low 12
    // from the first, close 15.5 from the last, and a volume of three. Nine minutes make three
    // bars, and the limit of 2 drops the oldest, 09:30.
    EXPECT_EQ(got->bars, (std::vector<kx_model::Bar>{{ny(2024, 6, 3, 9, 33), 13, 16, 12, 15.5, 3},
                                                     {ny(2024, 6, 3, 9, 36), 16, 19, 15, 18.5, 3}}));
    // Four times the limit would be 8, which is raised to the minimum of 50.
    EXPECT_EQ(last_query("/v2/stocks/AAPL/bars").at("limit"), "50");

    std::vector<std::string> many;
    const std::int64_t first = ny(2024, 5, 1, 9, 30);
    // Row i lies i minutes after the first bar, counted down so the newest comes first, as the
    // request asks for.
    for (int i = 5999; i >= 0; --i)
        many.push_back(
            AlpacaFake::bar(al::format_rfc3339_seconds(first + i * 60'000LL).value(), 1, 1, 1, 1, 1));
    fake.set_bars("MSFT", many);
    std::string body = R"({"bars":[)";
    // The opening text is nine characters long, so a comma is put before every bar except the
    // first.
    for (const auto& b : many)
        body += (body.size() > 9 ? "," : "") + b;
    // The stored bars would be cut to the requested limit, so the full body is given as a
    // ready-made reply to get more rows than were asked for.
    fake.fail_next("/v2/stocks/MSFT/bars", testkit::HttpReply::json(body + "]}"));
    auto kept = bars(*keyed(), {us("MSFT"), Timeframe::M1, 5000});
    ASSERT_TRUE(kept) << kept.error().message();
    // 6000 bars answered for 5000: the newest 5000 are kept.
    ASSERT_EQ(kept->bars.size(), 5000u);
    EXPECT_EQ(kept->bars.back().time, first + 5999 * 60'000LL);
    // 6000 rows less the 5000 kept leaves index 1000 as the oldest one.
    EXPECT_EQ(kept->bars.front().time, first + 1000 * 60'000LL);
    // A limit of 0 still asks the provider for one bar, but none is kept, and without a bar there
    // is no time observed through either.
    auto fewer = bars(*keyed(), {us("MSFT"), Timeframe::M1, 0});
    ASSERT_TRUE(fewer);
    EXPECT_TRUE(fewer->bars.empty());
    EXPECT_EQ(fewer->observed_through, std::nullopt);
}

// ---- snapshots --------------------------------------------------------------------------------

TEST_F(AlpacaRest, SnapshotsAreAskedInChunksOfFortyOneAfterTheOther) {
    std::vector<SymbolId> symbols;
    for (int i = 0; i < 85; ++i) {
        const std::string ticker = fmt::format("T{}", i);
        symbols.push_back(us(ticker));
        fake.set_snapshot(ticker, R"({"dailyBar":{"c":10,"v":5}})");
    }
    auto a = keyed();
    // An empty list is a success with nothing in it and costs no request.
    EXPECT_TRUE(quotes(*a, {})->empty());
    EXPECT_EQ(fake.rest().request_count(), 0u);
    auto got = quotes(*a, symbols);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 85u);
    const auto sent = fake.requests(AlpacaFake::kSnapshotsPath);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& r : sent) {
        const auto q = testkit::EastmoneyFake::query_of(r);
        EXPECT_EQ(q.at("feed"), "iex");
        // The symbols are joined by commas, so a chunk holds one more symbol than it has commas.
        sizes.push_back(std::count(q.at("symbols").begin(), q.at("symbols").end(), ',') + 1);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 5}));
    // The commas must reach the provider as they are, not percent-encoded, and the symbols keep
    // the order they were given in.
    EXPECT_NE(sent[0].target.find("symbols=T0,T1,T2,"), std::string::npos) << sent[0].target;

    // A second chunk refused fails the call, though the first was answered.
    fake.fail_next(std::string(AlpacaFake::kSnapshotsPath), testkit::HttpReply::json(R"({})"));
    fake.fail_next(std::string(AlpacaFake::kSnapshotsPath), AlpacaFake::rate_limited(5));
    auto limited = quotes(*a, symbols);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), DataHubError::rate_limited("us-alpaca"));
    // Three requests from the first call and two from this one: after the refusal the third chunk
    // is not sent.
    EXPECT_EQ(fake.requests(AlpacaFake::kSnapshotsPath).size(), 5u);
}

TEST_F(AlpacaRest, OneTickerPerChunkUnderTheFirstSymbolAndRepliesMatchedByTicker) {
    // A member in lower case, and one nobody asked for.
    fake.fail_next(
        std::string(AlpacaFake::kSnapshotsPath),
        testkit::HttpReply::json(
            R"({"abc":{"dailyBar":{"c":10}},"XYZ":{"dailyBar":{"c":11}},"BRK.B":{"dailyBar":{"c":12}}})"));
    auto got = quotes(*keyed(), {us("abc"), us(" ABC ", "NYSE"), us("BRK.B")});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    // Looked up by code so that the test does not depend on the order of the snapshots.
    std::map<std::string, kx_model::QuoteSnapshot> by_code;
    for (auto& q : *got)
        by_code.emplace(q.symbol.code(), q);
    // The quote carries the NASDAQ symbol, the first of the two with this ticker; the NYSE one
    // gets no quote of its own.
    EXPECT_EQ(by_code.at("ABC").symbol, us("abc"));
    EXPECT_EQ(by_code.at("BRK.B").last, 12);
    EXPECT_EQ(fake.requests(AlpacaFake::kSnapshotsPath)[0].target,
              "/v2/stocks/snapshots?symbols=ABC,BRK.B&feed=iex");
}

// One member's quote by the time of its latest trade: the session, the regular reference, the
// change and the volume, and what it records in the price maps.
TEST_F(AlpacaRest, SnapshotSessionsReferencesAndChanges) {
    // Doubled braces are how fmt writes a literal one. The result is a single member without the
    // braces of the enclosing object, which each case adds.
    const auto trade = [](double p, std::int64_t ms) {
        return fmt::format(R"("latestTrade":{{"p":{},"t":"{}","x":"V"}})", p,
                           al::format_rfc3339_seconds(ms).value());
    };
    const std::int64_t tue = ny(2024, 6, 4, 10, 0);
    const std::int64_t post = ny(2024, 6, 4, 18, 0);
    const std::int64_t sat = ny(2024, 6, 8, 11, 0);
    const struct {
        const char* what;
        std::string member;
        // The latest trade's price if it is positive, otherwise the daily bar's close, as in the
        // case whose trade price is 0 and whose last is 105. With neither there is no snapshot.
        std::optional<double> last; // none: no snapshot
        std::optional<std::int64_t> ts;
        // Taken from the trade's time, except that a Saturday trade at exactly the daily close
        // counts as regular; one cent off it is overnight. Without a usable trade price or a
        // readable time there is no session.
        std::optional<SessionKind> session;
        // In percent against the previous close. In regular hours the trade counts: 105 against
        // 100 is 5, although the daily bar says 104. After hours the regular price counts: the
        // trade at 106 still gives 5, from the close of 105. Without a previous close there is no
        // change.
        std::optional<double> change;
        // Filled in only outside the regular session: the daily close, or the previous close if
        // there is no daily bar. That is why the pre-market case has 100 here and a change of 0.
        std::optional<double> regular;
        // Zero is a valid volume and is kept; a negative or missing one leaves the field empty.
        std::optional<double> volume;
        // What the adapter remembers for this ticker after the call. The case with nothing priced
        // has a previous close of 100 in its body, yet records nothing.
        std::optional<double> prev_map, regular_map;
    } cases[] = {
        {"regular", "{" + trade(105, tue) + R"(,"dailyBar":{"c":104,"v":9},"prevDailyBar":{"c":100}})", 105,
         tue, SessionKind::Regular, 5, std::nullopt, 9, 100, 104},
        {"post", "{" + trade(106, post) + R"(,"dailyBar":{"c":105},"prevDailyBar":{"c":100}})", 106, post,
         SessionKind::Post, 5, 105, std::nullopt, 100, 105},
        {"saturday at the close",
         "{" + trade(105, sat) + R"(,"dailyBar":{"c":105},"prevDailyBar":{"c":100}})", 105, sat,
         SessionKind::Regular, 5, std::nullopt, std::nullopt, 100, 105},
        {"saturday off the close",
         "{" + trade(105.01, sat) + R"(,"dailyBar":{"c":105},"prevDailyBar":{"c":100}})", 105.01, sat,
         SessionKind::Overnight, 5, 105, std::nullopt, 100, 105},
        {"no trade price", R"({"latestTrade":{"p":0,"t":"2024-06-04T14:00:00Z"},"dailyBar":{"c":105,"v":0}})",
         105, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 105},
        {"unreadable time",
         R"({"latestTrade":{"p":101,"t":"yesterday"},"prevDailyBar":{"c":100},"dailyBar":{"c":5,"v":-1}})",
         101, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, 100, 5},
        {"pre, no daily bar", "{" + trade(99, ny(2024, 6, 4, 8, 0)) + R"(,"prevDailyBar":{"c":100}})", 99,
         ny(2024, 6, 4, 8, 0), SessionKind::Pre, 0, 100, std::nullopt, 100, std::nullopt},
        {"nothing priced",
         R"({"latestTrade":{"p":-1,"t":"2024-06-04T14:00:00Z"},"prevDailyBar":{"c":100}})",
         std::nullopt,
         {},
         {},
         {},
         {},
         {},
         std::nullopt,
         std::nullopt},
        {"nulls",
         R"({"latestTrade":null,"dailyBar":null,"prevDailyBar":null})",
         std::nullopt,
         {},
         {},
         {},
         {},
         {},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set_snapshot("AAPL", c.member);
        auto a = keyed(); // new maps each time: a fresh registered adapter
        auto got = quotes(*a, {us("AAPL")});
        ASSERT_TRUE(got) << got.error().message();
        // Checked before the branch on last, so the cases without a snapshot are covered too.
        EXPECT_EQ(a->price_maps().previous_closes->find("AAPL"), c.prev_map);
        EXPECT_EQ(a->price_maps().regular_prices->find("AAPL"), c.regular_map);
        if (!c.last) {
            EXPECT_TRUE(got->empty());
            continue;
        }
        ASSERT_EQ(got->size(), 1u);
        const auto& q = got->front();
        EXPECT_EQ(q.last, *c.last);
        EXPECT_EQ(q.ts, c.ts);
        EXPECT_EQ(q.facts.session, c.session);
        // Fatal on purpose: the next lines read both values, which requires that either both are
        // present or neither is.
        ASSERT_EQ(q.change_pct.has_value(), c.change.has_value());
        if (c.change) {
            EXPECT_NEAR(*q.change_pct, *c.change, 1e-9);
        }
        EXPECT_EQ(q.facts.regular, kx_model::QuoteBasis::make(c.regular, std::nullopt));
        EXPECT_EQ(q.facts.extended_base, q.facts.regular);
        EXPECT_EQ(q.facts.day_base, kx_model::QuoteBasis::make(c.prev_map, std::nullopt));
        EXPECT_EQ(q.volume, c.volume);
        EXPECT_EQ(q.source, kx_model::QuoteSource::Ticker);
        EXPECT_EQ(q.facts.provider, "");
        EXPECT_FALSE(q.facts.market_closed); // the clock reads Monday 11:00 New York
    }
    // The closed flag follows the clock, not the trade: the Saturday trades above were read on a
    // Monday and counted as open. With the clock on Saturday noon the flag is set even though the
    // member has no trade at all.
    clock->set_utc_ms(ny(2024, 6, 8, 12, 0));
    fake.set_snapshot("AAPL", R"({"dailyBar":{"c":105}})");
    EXPECT_TRUE(quotes(*keyed(), {us("AAPL")})->front().facts.market_closed);
}

// ---- search -----------------------------------------------------------------------------------

TEST(AlpacaSearch, TheSeedCatalogWithATickerShapedQueryAdded) {
    kx_datahub::rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    auto a = al::AlpacaUsAdapter::make();
    // Joins exchange and code, so the comparisons below also pin the exchange given to an entry
    // that is not in the catalog.
    const auto codes = [&](const char* query, std::optional<kx_model::Market> market = std::nullopt) {
        auto got = rt::block_on(runtime, a->search_symbols(query, market));
        std::vector<std::string> out;
        for (const auto& e : *got)
            out.push_back(e.id.exchange() + ":" + e.id.code());
        return out;
    };
    // A blank query lists the whole seed catalog.
    EXPECT_EQ(codes("  ").size(), 36u);
    EXPECT_TRUE(codes("AAPL", kx_model::Market::Cn).empty());
    EXPECT_EQ(codes("aapl"), std::vector<std::string>{"NASDAQ:AAPL"});
    // MSF finds MSFT by its beginning and, being shaped like a ticker itself, is added after it.
    // An exact hit such as aapl is not added a second time.
    EXPECT_EQ(codes("MSF", kx_model::Market::Us), (std::vector<std::string>{"NASDAQ:MSFT", "NASDAQ:MSF"}));
    EXPECT_EQ(codes("microsoft"), std::vector<std::string>{"NASDAQ:MSFT"});
    EXPECT_EQ(codes("QQQZ"), std::vector<std::string>{"NASDAQ:QQQZ"});
    EXPECT_EQ(codes("brk-b").size(), 1u);
    // None of these matches the catalog or has the shape of a ticker: one is too long, the others
    // contain a digit, a space or a slash. A dot is allowed, as the next query shows.
    for (const char* none : {"QQQZQQQ", "QQ1", "Q Q", "Q/Q"})
        EXPECT_TRUE(codes(none).empty()) << none;

    auto made = rt::block_on(runtime, a->search_symbols("rklb.u", std::nullopt));
    ASSERT_EQ(made->size(), 1u);
    // An added entry has no company name to show, so its display name is built from the
    // upper-cased code; the suffix after the dot stays part of the base asset.
    EXPECT_EQ(made->front().display_name, "RKLB.U (US Equity)");
    EXPECT_EQ(made->front().base_asset, "RKLB.U");
    EXPECT_EQ(made->front().quote_asset, "USD");
    EXPECT_EQ(made->front().meta.timezone, "America/New_York");
}

} // namespace
} // namespace alpaca_rest_test
