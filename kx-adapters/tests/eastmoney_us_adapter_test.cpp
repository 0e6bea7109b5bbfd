// The Eastmoney US adapter against loopback Eastmoney services: configuration and where requests
// and keys go, identity, secid candidates and the remembered secids, the probe, live polling,
// quote lists, symbol search and the search token setting.

#include "kx_adapters/default_adapters.hpp"
#include "kx_adapters/eastmoney/quote_list.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/diagnostics.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace eastmoney_us_adapter_test {
namespace {

namespace us = kx_adapters::eastmoney_us;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using em_test::ny;
using kx_datahub::DataHubError;
using kx_model::Timeframe;
using testkit::EastmoneyFake;

// The token that registered() gives its adapters unless a test passes another. The last test also
// searches the captured diagnostics for this text.
constexpr std::string_view kToken = "00112233445566778899AABBCCDDEEFF";

// The kline, suggest and quote fakes play the three default hosts; `custom` is the endpoint a user
// would enter. The clock stands at noon in New York on Wednesday 2024-06-12, inside the regular
// session, and is handed to each adapter, so live polling can be checked without real waiting. The
// adapters hold loopback addresses of the fakes, so a test must not let one outlive the fixture.
class EastmoneyUs : public ::testing::Test {
protected:
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }
    // Builds a new adapter on each call, with nothing remembered from earlier ones. Before
    // with_config has run, such an adapter has no address to send to, as
    // ABlankEndpointIsKeptAndEveryRequestThenAsksForAnAddress shows; it serves for checks that
    // need no network.
    std::shared_ptr<us::EastMoneyUsAdapter> registered(std::string token = std::string(kToken)) {
        return us::EastMoneyUsAdapter::create(
                   {{kline.base_url(), suggest.base_url(), quote.base_url()}, std::move(token)}, clock)
            .value();
    }
    // The adapter most tests send requests through. ASSERT macros need a function returning void,
    // so a failure is recorded with EXPECT and a null pointer is returned; a caller that expects
    // trouble asserts on the pointer.
    std::shared_ptr<us::EastMoneyUsAdapter> configured(std::optional<std::string> key = std::nullopt,
                                                       std::optional<std::string> endpoint = std::nullopt) {
        auto a = registered()->with_config(std::move(key), std::move(endpoint));
        EXPECT_TRUE(a) << a.error().message();
        return a ? std::static_pointer_cast<us::EastMoneyUsAdapter>(*a) : nullptr;
    }
    // Daily rows, period code 101 and fqt 0, for the weekdays from 2024-05-01 to 2024-06-12. The
    // last row falls on the day of the fixture's clock, which makes it the current bar in the
    // polling test.
    void serve_aapl() {
        kline.set_klines("105.AAPL", 101, 0,
                         em_test::weekday_rows(date::sys_days(date::year{2024} / 5 / 1),
                                               date::sys_days(date::year{2024} / 6 / 12)));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake kline;
    EastmoneyFake suggest;
    EastmoneyFake quote;
    EastmoneyFake custom;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 0));
};

// ---- configuration ----

TEST_F(EastmoneyUs, WithConfigSendsEachRequestToItsHostAndAKeyToOneServerOnly) {
    // The routing rule is that a key goes to a single server. Without a key the three services
    // keep their own hosts, and an empty key counts as none. A key without an endpoint moves all
    // three services to the kline host, and a custom endpoint takes all three as well.
    const struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        EastmoneyFake* quote_host;
        EastmoneyFake* suggest_host;
        EastmoneyFake* kline_host;
        std::optional<std::string> auth; // what every host sees
    } cases[] = {
        {"no key, no endpoint", std::nullopt, std::nullopt, &quote, &suggest, &kline, std::nullopt},
        {"empty key", "", std::nullopt, &quote, &suggest, &kline, std::nullopt},
        {"a key and no endpoint: all on the kline host", "k1", std::nullopt, &kline, &kline, &kline,
         "Bearer k1"},
        {"custom endpoint with a key", "k2", custom.base_url(), &custom, &custom, &custom, "Bearer k2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = configured(c.key, c.endpoint);
        ASSERT_TRUE(a);
        // Gives any path an empty JSON object, so the calls below succeed without prepared rows.
        // The fakes that should stay idle get it too.
        for (auto* f : {&kline, &suggest, &quote, &custom})
            f->server().set_default(testkit::HttpReply::json("{}"));
        // The fakes live through the whole loop and keep their requests, so each case compares
        // with the counts taken before its calls. Counting by path matters because one host may
        // serve all three services.
        const std::size_t k0 = c.kline_host->requests(EastmoneyFake::kKlinePath).size();
        const std::size_t s0 = c.suggest_host->requests(EastmoneyFake::kSuggestPath).size();
        const std::size_t q0 = c.quote_host->requests(EastmoneyFake::kQuotePath).size();
        EXPECT_TRUE(run(a->fetch_klines_for_secid("105.AAPL", "20500101", 1, 101)));
        EXPECT_TRUE(run(a->search_symbols("zzz", std::nullopt)));
        EXPECT_TRUE(run(a->fetch_quote_snapshots({em_test::us("NASDAQ", "AAPL")})));
        const auto k = c.kline_host->requests(EastmoneyFake::kKlinePath);
        const auto s = c.suggest_host->requests(EastmoneyFake::kSuggestPath);
        const auto q = c.quote_host->requests(EastmoneyFake::kQuotePath);
        // Exactly one more request of each kind on the expected host also rules out retries there.
        ASSERT_EQ(k.size(), k0 + 1);
        ASSERT_EQ(s.size(), s0 + 1);
        ASSERT_EQ(q.size(), q0 + 1);
        for (const auto& r : {k.back(), s.back(), q.back()}) {
            // An absent header reads as an empty optional, so the cases without a key check that
            // no authorization is sent. The key must not show up in the request target either.
            EXPECT_EQ(r.header("authorization"), c.auth) << r.target;
            EXPECT_EQ(r.target.find("k1"), std::string::npos);
            EXPECT_EQ(r.target.find("k2"), std::string::npos);
        }
    }
}

TEST_F(EastmoneyUs, ABlankEndpointIsKeptAndEveryRequestThenAsksForAnAddress) {
    // with_config accepts an endpoint of blanks, and the error appears when a request is made. The
    // cache id then has no "@" part, because there is no address to name.
    auto a = configured(std::nullopt, "   ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cache_id(), "us-eastmoney");
    const auto missing = DataHubError::invalid_config("Set your market API address in Data sources.");
    EXPECT_EQ(run(a->fetch_klines_for_secid("105.AAPL", "20500101", 1, 101)).error(), missing);
    // Here the search reports the error. It does not fall back to seed matches as it does when the
    // service itself fails.
    EXPECT_EQ(run(a->search_symbols("aapl", std::nullopt)).error(), missing);
    EXPECT_EQ(run(a->fetch_quote_snapshots({em_test::us("NASDAQ", "AAPL")})).error(), missing);
    // An adapter that never went through with_config gives the same error.
    EXPECT_EQ(run(registered()->connection_latency()).error(), missing);

    // Plain http to an outside host is refused when the settings are applied, while the loopback
    // fakes are accepted.
    auto http = registered()->with_config(std::nullopt, "http://example.com");
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error().kind(), DataHubError::Kind::InvalidConfig);
    // A line break in the key would end the authorization header and start another one, so the key
    // is refused. The message must not repeat any part of it.
    auto crlf = registered()->with_config("abc\r\nX-Evil: 1", std::nullopt);
    ASSERT_FALSE(crlf);
    EXPECT_EQ(crlf.error().message().find("abc"), std::string::npos);
}

TEST_F(EastmoneyUs, IdentityCacheIdsAndSharedState) {
    auto base = registered();
    EXPECT_EQ(base->id(), "us-eastmoney");
    EXPECT_EQ(base->cache_id(), "us-eastmoney");
    const auto caps = base->capabilities();
    EXPECT_EQ(caps.display_name, "EastMoney \u00B7 Fast US Direct (CN)");
    // The address offered as preset is the kline host, the same one that receives every request
    // once a key is set.
    EXPECT_EQ(caps.preset_endpoint, kline.base_url());
    EXPECT_EQ(caps.markets, std::vector{kx_model::Market::Us});
    EXPECT_EQ(caps.max_bars_per_request, 5000u);
    EXPECT_EQ(caps.rate_limit_capacity, 18.0);
    EXPECT_EQ(caps.rate_limit_refill_per_sec, 8.0);
    EXPECT_FALSE(caps.supports_websocket || caps.requires_api_key);
    EXPECT_TRUE(caps.supports_endpoint_config);
    EXPECT_EQ(base->traits().catalog_mode, dh::CatalogMode::CachedSearch);
    EXPECT_TRUE(base->traits().provides_tickers);
    EXPECT_FALSE(base->traits().includes_extended_bars);
    const auto aapl = em_test::us("NASDAQ", "AAPL");
    // A daily bar is stamped with the session's opening at 9:30, and its close is 16:00 the same
    // day, not 24 hours later.
    EXPECT_EQ(base->candle_close_time(aapl, Timeframe::D1, ny(2024, 6, 12, 9, 30)), ny(2024, 6, 12, 16, 0));
    // A close time can be computed for one-second bars even though the adapter refuses to fetch
    // them.
    EXPECT_TRUE(base->candle_close_time(aapl, Timeframe::S1, ny(2024, 6, 12, 9, 30)));

    auto a = configured();
    // Even without a custom endpoint the cache id of a configured adapter names its address, which
    // sets its cached data apart from that of another address.
    EXPECT_EQ(a->cache_id(), "us-eastmoney@" + kline.base_url());
    // Each layer keeps the bucket of the layer it came from.
    auto from_a =
        std::static_pointer_cast<us::EastMoneyUsAdapter>(a->with_config(std::nullopt, std::nullopt).value());
    // Compares pointers, not settings: if a copy had a fresh bucket, each change of configuration
    // would restore the full request allowance. Quote lists draw on a bucket separate from the
    // general one, so the two do not use up each other's allowance.
    EXPECT_EQ(from_a->rate_limiter(), a->rate_limiter());
    EXPECT_EQ(from_a->quote_api().limiter, a->quote_api().limiter);
    EXPECT_NE(a->quote_api().limiter, a->rate_limiter());
    // A secid remembered through one copy is seen by the adapter it came from and later copies;
    // daily links are each copy's own.
    from_a->remember_secid(aapl, "105.AAPL");
    // Written through `from_a` and read through `a`, so the two must share one store. `later` is
    // made from `a` afterwards and sees the entry too.
    EXPECT_EQ(a->remembered_secids().find(aapl), "105.AAPL");
    auto later =
        std::static_pointer_cast<us::EastMoneyUsAdapter>(a->with_config(std::nullopt, std::nullopt).value());
    EXPECT_EQ(later->remembered_secids().find(aapl), "105.AAPL");
}

// ---- secids and timeframes ----

TEST_F(EastmoneyUs, CandidateSecidsPutTheExchangesOwnMarketNumberFirst) {
    // NASDAQ starts with 105, NYSE with 106, and ARCA, BATS and ASE with 107; the other two
    // numbers follow in ascending order. XNYS is not a known exchange name and gets the plain
    // ascending order. Dots and hyphens in a code become underscores, so BRK.B is asked for as
    // BRK_B.
    const struct {
        const char* exchange;
        const char* code;
        std::vector<std::string> secids;
    } cases[] = {
        {"NYSE", "BRK.B", {"106.BRK_B", "105.BRK_B", "107.BRK_B"}},
        {"NASDAQ", " aapl ", {"105.AAPL", "106.AAPL", "107.AAPL"}},
        {"nyse", "IBM", {"106.IBM", "105.IBM", "107.IBM"}},
        {"ARCA", "SPY", {"107.SPY", "105.SPY", "106.SPY"}},
        {"BATS", "X", {"107.X", "105.X", "106.X"}},
        {"ASE", "X", {"107.X", "105.X", "106.X"}},
        {"XNYS", "X", {"105.X", "106.X", "107.X"}},
        {"NYSE", "BF-B", {"106.BF_B", "105.BF_B", "107.BF_B"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(us::EastMoneyUsAdapter::candidate_secids(em_test::us(c.exchange, c.code)), c.secids)
            << c.exchange << ":" << c.code;
}

TEST_F(EastmoneyUs, TimeframesMapToPeriodCodesAndSecondsAreRefused) {
    // The flag says whether bars must be built from a smaller period. Where the provider has no
    // matching period, the chosen one divides the wanted length evenly: 45m uses 15, since 30 does
    // not fit, and 90m uses 30, since 60 does not fit.
    const struct {
        const char* tf;
        std::uint32_t klt;
        bool resample;
    } cases[] = {{"1m", 1, false},  {"3m", 1, true},    {"5m", 5, false},   {"1h", 60, false},
                 {"2h", 60, true},  {"1d", 101, false}, {"1w", 102, false}, {"1M", 103, false},
                 {"45m", 15, true}, {"90m", 30, true},  {"7m", 1, true},    {"2d", 101, true}};
    for (const auto& c : cases) {
        const auto mapped = us::EastMoneyUsAdapter::map_timeframe(Timeframe::from_str(c.tf).value());
        ASSERT_TRUE(mapped) << c.tf;
        EXPECT_EQ(*mapped, (std::pair{c.klt, c.resample})) << c.tf;
    }
    // The mapping and the validation must give the same error, so a caller can reject a timeframe
    // early or late with one text. 30s is refused like 1s.
    const auto refused = DataHubError::unsupported_timeframe("us-eastmoney", Timeframe::S1);
    EXPECT_EQ(us::EastMoneyUsAdapter::map_timeframe(Timeframe::S1).error(), refused);
    EXPECT_EQ(registered()->validate_timeframe(Timeframe::S1).error(), refused);
    EXPECT_FALSE(registered()->validate_timeframe(Timeframe::from_str("30s").value()));
}

TEST_F(EastmoneyUs, TheRememberedSecidsAreEmptiedWholeAtThe2049thSymbol) {
    auto a = registered();
    // Fills the store exactly to its limit, which must not yet remove anything.
    for (int i = 0; i < 2048; ++i)
        a->remember_secid(em_test::us("NYSE", fmt::format("S{}", i).c_str()), fmt::format("106.S{}", i));
    EXPECT_EQ(a->remembered_secids().size(), 2048u);
    // A known symbol replaces its secid and keeps the others.
    a->remember_secid(em_test::us("NYSE", "S7"), "105.S7");
    EXPECT_EQ(a->remembered_secids().size(), 2048u);
    EXPECT_EQ(a->remembered_secids().find(em_test::us("NYSE", "S7")), "105.S7");
    // One symbol too many clears the store before the new one goes in, leaving a size of 1. Code
    // that reads a remembered secid must therefore cope with its absence at any time.
    a->remember_secid(em_test::us("NYSE", "NEW"), "106.NEW");
    EXPECT_EQ(a->remembered_secids().size(), 1u);
    EXPECT_EQ(a->remembered_secids().find(em_test::us("NYSE", "NEW")), "106.NEW");
    EXPECT_FALSE(a->remembered_secids().find(em_test::us("NYSE", "S7")));
}

// ---- probe and live bars ----

TEST_F(EastmoneyUs, TheProbeAsksForFiveDailyAaplBars) {
    auto a = configured();
    serve_aapl();
    auto ok = run(a->connection_latency());
    ASSERT_TRUE(ok) << ok.error().message();
    // The probe takes the usual kline path: 105.AAPL, daily, unadjusted. The end date lies far in
    // the future, so the five bars asked for are the latest ones.
    const auto q = EastmoneyFake::query_of(kline.requests(EastmoneyFake::kKlinePath).back());
    EXPECT_EQ(q.at("secid"), "105.AAPL");
    EXPECT_EQ(q.at("klt"), "101");
    EXPECT_EQ(q.at("fqt"), "0");
    EXPECT_EQ(q.at("end"), "20500101");
    EXPECT_EQ(q.at("lmt"), "5");
    // The probe leaves nothing behind in the remembered secids, although its request succeeded.
    EXPECT_FALSE(a->remembered_secids().find(em_test::us("NASDAQ", "AAPL")));

    // An empty list, a missing list and null data all count as a failed probe. A host that answers
    // without bars must not look like a working one.
    for (const char* body : {R"({"data":{"klines":[]}})", R"({"data":{}})", R"({"data":null})"}) {
        kline.fail_next(EastmoneyFake::kKlinePath, testkit::HttpReply::json(body));
        EXPECT_EQ(run(a->connection_latency()).error(), DataHubError::parse("No EastMoney US kline data"))
            << body;
    }
    kline.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::rate_limited(30));
    EXPECT_EQ(run(a->connection_latency()).error(), DataHubError::rate_limited("us-eastmoney"));
}

TEST_F(EastmoneyUs, LiveBarsPollEveryTwoSecondsAndSecondsAreRefused) {
    auto a = configured();
    serve_aapl();
    // Events can wait in the channel, so the poller can deliver one before the test starts to
    // receive.
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle = run(a->subscribe(em_test::us("NASDAQ", "AAPL"), Timeframe::D1, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    // Blocks until the first event arrives, and so replaces any fixed waiting time in the test.
    const auto event = run(rx.recv());
    ASSERT_TRUE(event);
    const auto* updated = std::get_if<kx_model::InternalMarketEvent::BarUpdated>(&event->value);
    ASSERT_NE(updated, nullptr);
    // The row carries the bare date 2024-06-12; the bar's time is the session's opening on that
    // day in New York.
    EXPECT_EQ(updated->bar.time, ny(2024, 6, 12, 9, 30));
    ASSERT_FALSE(clock->sleeps().empty());
    // Read from the fake clock's record of requested sleeps, so the interval is checked without
    // two seconds passing.
    EXPECT_EQ(clock->sleeps().front(), std::chrono::seconds(2));

    auto [tx1, rx1] = rt::channel<kx_model::InternalMarketEvent>(1);
    // The refusal comes from subscribe itself, before a handle exists, and not later as an event
    // in the channel.
    auto refused = run(a->subscribe(em_test::us("NASDAQ", "AAPL"), Timeframe::S1, std::move(tx1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DataHubError::unsupported_timeframe("us-eastmoney", Timeframe::S1));
}

// ---- quotes ----

TEST_F(EastmoneyUs, QuoteRowsMatchUpperCasedCodesOnTheRememberedOrOwnSecid) {
    auto a = configured();
    const auto aapl = em_test::us("NASDAQ", "AAPL");
    const auto brk = em_test::us("NASDAQ", "BRK-B"); // listed under 106, remembered by a search
    const auto xyz = em_test::us("NASDAQ", "XYZ");   // listed under 106, nothing remembered
    // Stands for an earlier search. A remembered secid takes precedence over the one built from
    // the exchange, which for NASDAQ would be 105.BRK_B.
    a->remember_secid(brk, "106.BRK_B");
    // The code is in lower case and still has to match AAPL.
    quote.set_quote("105.AAPL",
                    R"({"f12":"aapl","f13":105,"f2":190.5,"f3":1.25,"f5":-1,"f18":188,"f124":1700000000})");
    quote.set_quote("106.BRK_B", R"({"f12":"BRK_B","f13":106,"f2":410,"f5":1200,"f18":0})");
    quote.set_quote("106.XYZ", R"({"f12":"XYZ","f13":106,"f2":5})");
    // XYZ is asked for as 105.XYZ, while the fake holds it under 106. It is left out of the result
    // without an error, so two of the three symbols come back.
    auto got = run(a->fetch_quote_snapshots({aapl, brk, xyz}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    const auto& q = (*got)[0];
    EXPECT_EQ(q.symbol, aapl);
    EXPECT_EQ(q.last, 190.5);
    EXPECT_EQ(q.change_pct, 1.25);
    EXPECT_EQ(q.volume, std::nullopt); // a negative volume is none on the US side
    EXPECT_EQ(q.ts, 1'700'000'000'000);
    // The US side leaves day_lots empty, also for rows with a volume, because its list settings
    // switch it off.
    EXPECT_EQ(q.facts.day_lots, std::nullopt);
    // The US side fills the regular basis with the row's own price and time. The China side leaves
    // it empty.
    ASSERT_TRUE(q.facts.regular);
    EXPECT_EQ(q.facts.regular->price, 190.5);
    EXPECT_EQ(q.facts.regular->time, 1'700'000'000'000);
    ASSERT_TRUE(q.facts.day_base);
    EXPECT_EQ(q.facts.day_base->price, 188.0);
    EXPECT_EQ((*got)[1].symbol, brk);
    EXPECT_EQ((*got)[1].volume, 1200.0);
    // A previous close of 0 gives no base, the same rule as on the China side.
    EXPECT_FALSE((*got)[1].facts.day_base);
    // The secids go out in the order of the symbols, one for each. A quote call does not try the
    // other market numbers of XYZ, and the line below checks that it remembers nothing for it.
    const auto sent = EastmoneyFake::query_of(quote.requests(EastmoneyFake::kQuotePath).back());
    EXPECT_EQ(sent.at("secids"), "105.AAPL,106.BRK_B,105.XYZ");
    EXPECT_FALSE(a->remembered_secids().find(xyz));

    // A row without f12 or f13 fails the whole call.
    for (const char* row :
         {R"({"f13":105,"f2":1})", R"({"f12":"AAPL","f2":1})", R"({"f12":"AAPL","f13":"105","f2":1})"}) {
        // Replaces the row served for 105.AAPL. The China side takes a missing f13 as market 0,
        // but here both f12 and f13 must be present and f13 must be a number.
        quote.set_quote("105.AAPL", row);
        auto bad = run(a->fetch_quote_snapshots({aapl}));
        ASSERT_FALSE(bad) << row;
        EXPECT_EQ(bad.error().kind(), DataHubError::Kind::Parse) << row;
        EXPECT_NE(bad.error().message().find("(Data at "), std::string::npos) << bad.error().message();
    }
}

TEST_F(EastmoneyUs, TheMarketCountsClosedOutsideTheRegularSession) {
    namespace em = kx_adapters::eastmoney;
    // The US rules spelled out by hand, since the defaults are those of China. No decoder is
    // needed because the row below is filled in directly and passed to quote_snapshot_of.
    const em::QuoteListSide us_side{.decode = nullptr,
                                    .upper_case_code = true,
                                    .keep_negative_volume = false,
                                    .day_lots = false,
                                    .regular_basis = true,
                                    .closed_outside_us_session = true};
    em::QuoteRow row;
    row.code = "AAPL";
    row.market = 105;
    row.last = kx_model::json::Value(190.0);
    const auto aapl = em_test::us("NASDAQ", "AAPL");
    // The same row twice, differing only in the receive time: noon lies inside the session of 9:30
    // to 16:00 and 18:00 after it.
    const auto noon = em::quote_snapshot_of(row, aapl, us_side, ny(2024, 6, 12, 12, 0));
    const auto evening = em::quote_snapshot_of(row, aapl, us_side, ny(2024, 6, 12, 18, 0));
    ASSERT_TRUE(noon && evening);
    EXPECT_FALSE(noon->facts.market_closed);
    EXPECT_TRUE(evening->facts.market_closed);
    // The price still belongs to the regular session in the evening, so the session kind stays the
    // same and only market_closed changes.
    EXPECT_EQ(noon->facts.session, kx_model::SessionKind::Regular);
    EXPECT_EQ(evening->facts.session, kx_model::SessionKind::Regular);
}

// ---- search ----

TEST_F(EastmoneyUs, SearchOffersSeedMatchesFirstThenNewRowsWithTheirSecidsRemembered) {
    auto a = configured();
    // Four rows, two of which survive. Market 106 becomes NYSE, and " 107 " is trimmed and becomes
    // ARCA. Market 155 belongs to no US exchange known here, and a code with a colon is dropped.
    // Underscores turn into the hyphens used in symbol codes.
    suggest.set_suggest("bf", R"({"QuotationCodeTable":{"Data":[
        {"Code":"BF_B","Name":"Brown-Forman B","MktNum":"106"},
        {"Code":"XYZ_U","Name":"XYZ Units","MktNum":" 107 ","QuoteID":"105.XYZ_U"},
        {"Code":"ODD","Name":"Elsewhere","MktNum":"155"},
        {"Code":"A:B","Name":"Colon","MktNum":"105"}]}})");
    auto got = run(a->search_symbols("  bf ", std::nullopt));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& s : *got)
        ids.push_back(s.id.canonical());
    EXPECT_EQ(ids, (std::vector<std::string>{"US:NYSE:BF-B", "US:ARCA:XYZ-U"}));
    EXPECT_EQ((*got)[0].display_name, "Brown-Forman B");
    EXPECT_EQ((*got)[0].base_asset, "BF-B");
    EXPECT_EQ((*got)[0].quote_asset, "USD");
    EXPECT_EQ((*got)[0].meta.timezone, "America/New_York");
    // BF_B came without a QuoteID, so its secid is put together from the market number and the
    // provider's code, underscore included. XYZ_U names one itself, and that 105 wins over its
    // market number 107.
    EXPECT_EQ(a->remembered_secids().find(em_test::us("NYSE", "BF-B")), "106.BF_B");
    EXPECT_EQ(a->remembered_secids().find(em_test::us("ARCA", "XYZ-U")), "105.XYZ_U");
    const auto q = EastmoneyFake::query_of(suggest.requests(EastmoneyFake::kSuggestPath).back());
    // Compares the whole set of parameters, so an extra one would fail as well. The query arrives
    // trimmed.
    EXPECT_EQ(q, (std::map<std::string, std::string>{
                     {"input", "bf"}, {"type", "14"}, {"token", std::string(kToken)}, {"count", "20"}}));

    // A seed match keeps the row of its code out, whatever its exchange, and remembers nothing.
    suggest.set_suggest("aapl",
                        R"({"QuotationCodeTable":{"Data":[{"Code":"AAPL","Name":"Apple","MktNum":"106"}]}})");
    // The row says market 106 and would become US:NYSE:AAPL. It is dropped by its code alone, so
    // the user sees one AAPL, the seed's NASDAQ entry.
    auto apple = run(a->search_symbols("aapl", std::nullopt));
    ASSERT_TRUE(apple);
    ASSERT_FALSE(apple->empty());
    EXPECT_EQ(apple->front().id.canonical(), "US:NASDAQ:AAPL");
    EXPECT_EQ(
        std::count_if(apple->begin(), apple->end(), [](const auto& s) { return s.id.code() == "AAPL"; }), 1);
    EXPECT_FALSE(a->remembered_secids().find(em_test::us("NYSE", "AAPL")));
}

TEST_F(EastmoneyUs, AFailedSearchGivesTheSeedMatches) {
    auto a = configured();
    // Returns the codes of a search that must succeed whatever the service did. value_or keeps the
    // loop valid if it fails after all; the EXPECT above has then already recorded the error.
    const auto seed_only = [&](const char* query) {
        auto got = run(a->search_symbols(query, std::nullopt));
        EXPECT_TRUE(got) << got.error().message();
        std::vector<std::string> codes;
        for (const auto& s : got.value_or(std::vector<kx_model::SymbolInfo>{}))
            codes.push_back(s.id.code());
        return codes;
    };
    suggest.fail_next(EastmoneyFake::kSuggestPath, testkit::HttpReply::json("{}", 500));
    EXPECT_EQ(seed_only("msft"), std::vector<std::string>{"MSFT"});
    // The number in MktNum makes the whole answer unreadable, so MSFU is not offered and the seed
    // matches stand alone. The next answer does the same by leaving out Name.
    suggest.set_suggest("msft",
                        R"({"QuotationCodeTable":{"Data":[{"Code":"MSFU","Name":"x","MktNum":105}]}})");
    EXPECT_EQ(seed_only("msft"), std::vector<std::string>{"MSFT"});
    suggest.set_suggest("msft", R"({"QuotationCodeTable":{"Data":[{"Code":"MSFU","MktNum":"105"}]}})");
    EXPECT_EQ(seed_only("msft"), std::vector<std::string>{"MSFT"});
    // Even a rate limit is hidden behind the seed matches, unlike in quote calls or the probe.
    suggest.fail_next(EastmoneyFake::kSuggestPath, EastmoneyFake::rate_limited(5));
    EXPECT_EQ(seed_only("msft"), std::vector<std::string>{"MSFT"});

    EXPECT_TRUE(run(a->search_symbols("aapl", kx_model::Market::Cn))->empty());
    const std::size_t sent = suggest.requests(EastmoneyFake::kSuggestPath).size();
    // A blank query lists all 36 seed entries, more than the 30 a real search may return, and the
    // count below shows that it sends nothing.
    EXPECT_EQ(run(a->search_symbols("   ", kx_model::Market::Us))->size(), 36u);
    EXPECT_EQ(suggest.requests(EastmoneyFake::kSuggestPath).size(), sent);
}

TEST_F(EastmoneyUs, SearchResultsStopAtThirty) {
    auto a = configured();
    std::string rows;
    // Forty distinct codes, Q0 to Q39, so the limit is reached whether or not the seed adds
    // matches of its own.
    for (int i = 0; i < 40; ++i)
        rows += fmt::format(R"({}{{"Code":"Q{}","Name":"n","MktNum":"105"}})", i == 0 ? "" : ",", i);
    suggest.set_suggest("q", R"({"QuotationCodeTable":{"Data":[)" + rows + "]}}");
    auto got = run(a->search_symbols("q", std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 30u);
}

// ---- search token ----

TEST_F(EastmoneyUs, TheTokenSettingIsReadCheckedAndNeverShown) {
    std::vector<std::string> lines;
    kx_model::set_diag_capture([&](std::string_view line) { lines.emplace_back(line); });
    // The capture writes to the local `lines`, so it must be removed before that vector is gone.
    // The destructor does this also when an ASSERT leaves the test early, and `restore` is
    // declared after `lines` so that it is destroyed first.
    struct Restore {
        ~Restore() { kx_model::set_diag_capture({}); }
    } restore;

    const std::string stored = "FFEEDDCCBBAA99887766554433221100";
    // A stored value in the right form is used as it is, and a missing one gives the default.
    // Neither writes a diagnostic.
    EXPECT_EQ(us::search_token_setting(std::optional(stored)), stored);
    EXPECT_EQ(us::search_token_setting(std::optional<std::string>{}), us::kDefaultSearchToken);
    EXPECT_TRUE(lines.empty());
    // The form is exactly 32 upper-case hex digits. The four values break it by lower case, one
    // digit too few, one too many, and a letter outside A to F. Each gives the default and one
    // diagnostic that does not repeat the value.
    for (const std::string bad : {"ffeeddccbbaa99887766554433221100", "FFEEDDCCBBAA9988776655443322110",
                                  "FFEEDDCCBBAA998877665544332211000", "GGEEDDCCBBAA99887766554433221100"}) {
        lines.clear();
        EXPECT_EQ(us::search_token_setting(std::optional(bad)), us::kDefaultSearchToken);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_TRUE(lines[0].starts_with("[Nuvor] ")) << lines[0];
        EXPECT_EQ(lines[0].find(bad), std::string::npos) << lines[0];
    }

    // The stored setting reaches the adapter, and a changed one is used at the next start.
    testkit::TempDir dir;
    // Declared after `dir`, so the store is released before the temporary directory is.
    auto store = kx_storage::SqliteStore::open_file(dir.path() / "nuvor.sqlite").value();
    // Follows the setting along its whole way: written to the store, read into fresh adapter
    // records, used to create an adapter, and read back from the token parameter of the request
    // sent. Each call builds new records and a new adapter, as a start of the program would.
    const auto token_sent = [&](const std::string& value) {
        EXPECT_TRUE(store->set_app_setting(us::kSearchTokenSettingKey, value));
        kx_adapters::DefaultAdapters records;
        records.eastmoney_us.hosts = {kline.base_url(), suggest.base_url(), quote.base_url()};
        kx_adapters::read_adapter_settings(records,
                                           [&](std::string_view key) { return store->get_app_setting(key); });
        auto a = us::EastMoneyUsAdapter::create(records.eastmoney_us, clock)
                     .value()
                     ->with_config(std::nullopt, std::nullopt)
                     .value();
        EXPECT_TRUE(run(a->search_symbols("zzz", std::nullopt)));
        return EastmoneyFake::query_of(suggest.requests(EastmoneyFake::kSuggestPath).back()).at("token");
    };
    EXPECT_EQ(token_sent(stored), stored);
    // The second call stores another value under the same key, so this fails if the first token
    // were kept anywhere between the two.
    EXPECT_EQ(token_sent(std::string(kToken)), kToken);

    // No diagnostic or error text of a failing search or kline request carries the token.
    lines.clear();
    auto a = configured();
    suggest.fail_next(EastmoneyFake::kSuggestPath, EastmoneyFake::unavailable());
    EXPECT_TRUE(run(a->search_symbols("zzz", std::nullopt)));
    // A loopback address on port 1, where a connection is expected to fail, so this exercises a
    // transport error next to the HTTP error above. The search still succeeds, with seed matches.
    auto dead = registered()->with_config(std::nullopt, "http://127.0.0.1:1").value();
    auto refused = run(dead->search_symbols("zzz", std::nullopt));
    ASSERT_TRUE(refused);
    for (const auto& line : lines)
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

} // namespace
} // namespace eastmoney_us_adapter_test
