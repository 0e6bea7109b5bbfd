// The China adapter against loopback Eastmoney services: configuration and where requests and
// keys go, kline requests and their failures, price bases, the drawing basis history, the
// connection probe and the bar history's request sizes.

#include "kx_adapters/eastmoney/cn_adapter.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace cn = kx_adapters::eastmoney_cn;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using date::days;
using date::sys_days;
using em_test::moutai;
using em_test::sh;
using kx_datahub::DataHubError;
using kx_model::Timeframe;
using testkit::EastmoneyFake;
using namespace date::literals;

namespace {

// Compared in full with the adapter's refusal, so a change of wording there must be made here too.
constexpr std::string_view kEndpointMessage =
    "Enter an HTTPS API base URL, or a local HTTP address, without credentials, query or fragment.";

// Each test gets fresh fakes with empty request logs. Three of them stand for the public kline,
// suggest and quote hosts; the fourth plays an address the user entered, so the host that logged a
// request shows where the adapter sent it.
class EastmoneyAdapter : public ::testing::Test {
protected:
    // Blocks the test thread until the task ends, so the fakes' logs can be read right after it
    // returns.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }
    // The adapter as created, before with_config. It can answer for its identity and price bases,
    // but a kline request on it ends in a configuration error.
    std::shared_ptr<cn::EastMoneyCnAdapter> registered() {
        return cn::EastMoneyCnAdapter::create({kline.base_url(), suggest.base_url(), quote.base_url()}, clock)
            .value();
    }
    // Configured for the public hosts (the three fakes).
    std::shared_ptr<cn::EastMoneyCnAdapter> configured(std::optional<std::string> key = std::nullopt,
                                                       std::optional<std::string> endpoint = std::nullopt) {
        // with_config leaves the adapter it is called on alone and returns another one through a
        // base pointer. The cast back gives the tests klines, kline_request and the two API
        // accessors.
        auto a = registered()->with_config(std::move(key), std::move(endpoint));
        EXPECT_TRUE(a) << a.error().message();
        return std::static_pointer_cast<cn::EastMoneyCnAdapter>(*a);
    }
    // Drops the decimals and keeps the bars, while errors pass through unchanged so that tests can
    // compare them whole. The request is unadjusted (fqt 0) and ends on a far date, which asks for
    // the newest rows.
    dh::HubResult<std::vector<kx_model::Bar>> klines(cn::EastMoneyCnAdapter& a, std::string secid,
                                                     std::uint32_t klt, std::uint32_t limit) {
        auto series = run(a.klines(cn::KlineQuery{std::move(secid), klt, 0, "20500101", limit}));
        if (!series)
            return dh::hub_error(series.error());
        return series->bars;
    }
    // Unadjusted daily rows (fqt 0) only. 400 days back gives about 285 weekdays, more than the
    // 116 rows the largest daily request here asks for.
    void serve_daily(sys_days last) {
        kline.set_klines("1.600519", 101, 0, em_test::weekday_rows(last - days{400}, last));
    }

    // Declared first and so destroyed last, after the fakes and the clock.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake kline;
    EastmoneyFake suggest;
    EastmoneyFake quote;
    EastmoneyFake custom;
    // A Wednesday morning before the 15:00 close. Tests that depend on the close or on a change of
    // day move the clock themselves.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(sh(2024, 6, 12, 10, 0));
};

// ---- configuration ----

TEST_F(EastmoneyAdapter, WithConfigSendsEachRequestToItsHostAndTheKeyOnlyWhereItBelongs) {
    // An endpoint equal to the public kline address, even with a slash added, keeps the three
    // public hosts, and the key goes to the kline host alone. A different endpoint takes over all
    // three kinds of request and receives the key with each. An empty key counts as none and sends
    // no header.
    const struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        EastmoneyFake* kline_host;
        EastmoneyFake* suggest_host;
        EastmoneyFake* quote_host;
        std::optional<std::string> kline_auth; // the Authorization header each host sees
        // Differs from kline_auth in the second case alone, where search and quotes stay on hosts
        // the key was not meant for.
        std::optional<std::string> other_auth;
    } cases[] = {
        {"no endpoint", std::nullopt, std::nullopt, &kline, &suggest, &quote, std::nullopt, std::nullopt},
        {"public kline host with a slash and a key", "k1", kline.base_url() + "/", &kline, &suggest, &quote,
         "Bearer k1", std::nullopt},
        {"custom endpoint with a key", "k2", custom.base_url(), &custom, &custom, &custom, "Bearer k2",
         "Bearer k2"},
        {"empty key", "", custom.base_url(), &custom, &custom, &custom, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = configured(c.key, c.endpoint);
        ASSERT_TRUE(a);
        // An empty object is a successful reply without data for all three calls. The fakes the
        // case does not expect get it too, so a misdirected request shows up in the counts below
        // and not as a transport error.
        for (auto* f : {&kline, &suggest, &quote, &custom})
            f->server().set_default(testkit::HttpReply::json("{}"));
        // The fakes live through all cases, so requests are counted from here. The custom host,
        // for example, already holds one kline request from the third case when the fourth begins,
        // and must then hold two.
        const auto before = [&](EastmoneyFake& f, std::string_view path) { return f.requests(path).size(); };
        const std::size_t k0 = before(*c.kline_host, EastmoneyFake::kKlinePath);
        const std::size_t s0 = before(*c.suggest_host, EastmoneyFake::kSuggestPath);
        const std::size_t q0 = before(*c.quote_host, EastmoneyFake::kQuotePath);
        EXPECT_TRUE(klines(*a, "1.600519", 101, 1));
        EXPECT_TRUE(run(a->search_symbols("maotai", std::nullopt)));
        EXPECT_TRUE(run(a->fetch_quote_snapshots({moutai()})));
        const auto k = c.kline_host->requests(EastmoneyFake::kKlinePath);
        const auto s = c.suggest_host->requests(EastmoneyFake::kSuggestPath);
        const auto q = c.quote_host->requests(EastmoneyFake::kQuotePath);
        // Exactly one more request per path makes back() the one this case sent; these checks also
        // keep back() off an empty list.
        ASSERT_EQ(k.size(), k0 + 1);
        ASSERT_EQ(s.size(), s0 + 1);
        ASSERT_EQ(q.size(), q0 + 1);
        EXPECT_EQ(k.back().header("authorization"), c.kline_auth);
        EXPECT_EQ(s.back().header("authorization"), c.other_auth);
        EXPECT_EQ(q.back().header("authorization"), c.other_auth);
        // The key belongs in the header. In the target it would end up wherever addresses are
        // written down.
        for (const auto& r : {k.back(), s.back(), q.back()}) {
            EXPECT_EQ(r.target.find("k1"), std::string::npos);
            EXPECT_EQ(r.target.find("k2"), std::string::npos);
        }
    }
}

TEST_F(EastmoneyAdapter, WithConfigRefusesBlankEndpointsAndKeysWithLineBreaks) {
    // An empty or blank endpoint is an error, unlike a missing one, which selects the public
    // hosts. The other two are plain HTTP to a host that is not local and an address with a user
    // and password in it.
    for (const std::string endpoint : {"", "   ", "http://example.com", "https://u:p@example.com"}) {
        auto a = registered()->with_config(std::nullopt, endpoint);
        ASSERT_FALSE(a) << endpoint;
        EXPECT_EQ(a.error(), DataHubError::invalid_config(std::string(kEndpointMessage))) << endpoint;
    }
    // A line break would end the Authorization header early and turn the rest of the key into a
    // header of its own.
    for (const std::string key : {"abc\r\nX-Evil: 1", "abc\n"}) {
        auto a = registered()->with_config(key, std::nullopt);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind(), DataHubError::Kind::InvalidConfig);
        // The refusal must not quote the key, since error texts get displayed.
        EXPECT_EQ(a.error().message().find("abc"), std::string::npos);
    }
}

TEST_F(EastmoneyAdapter, IdentityCacheIdsAndTheSharedBucket) {
    auto base = registered();
    EXPECT_EQ(base->cache_id(), "cn-equities");
    EXPECT_EQ(base->capabilities().display_name, "A shares \u00B7 Custom API");
    EXPECT_EQ(base->capabilities().preset_endpoint, kline.base_url());
    // The same 5000 that kline_request caps lmt at and that the drawing basis history uses as its
    // page size.
    EXPECT_EQ(base->capabilities().max_bars_per_request, 5000u);
    EXPECT_EQ(base->traits().catalog_mode, dh::CatalogMode::CachedSearch);
    auto a = std::static_pointer_cast<cn::EastMoneyCnAdapter>(
        base->with_config(std::nullopt, std::nullopt).value());
    // Even without an endpoint the configured id carries the address in use, which keeps bars from
    // different services apart in the cache.
    EXPECT_EQ(a->cache_id(), "cn-equities@" + kline.base_url());
    // The three layers of a configured adapter share the bucket of the adapter it came from.
    EXPECT_EQ(a->rate_limiter(), base->rate_limiter());
    // With a bucket of their own, searches and quotes would go on sending while a rate-limit reply
    // holds the klines back.
    EXPECT_EQ(a->search_api().limiter, base->rate_limiter());
    EXPECT_EQ(a->quote_api().limiter, base->rate_limiter());
    EXPECT_EQ(a->subscription_base(moutai(), Timeframe::M5), Timeframe::M5);
    // S1 has a close time although history requests and subscriptions refuse that timeframe.
    EXPECT_TRUE(a->candle_close_time(moutai(), Timeframe::S1, sh(2024, 6, 12, 9, 30)));
    // Daily bars are stamped with the 09:30 open and close at 15:00 of the same day.
    EXPECT_EQ(a->candle_close_time(moutai(), Timeframe::D1, sh(2024, 6, 12, 9, 30)), sh(2024, 6, 12, 15, 0));
}

// ---- kline requests ----

TEST_F(EastmoneyAdapter, KlineRequestsCapTheLimitAndTakeLongerForLargeOnes) {
    auto a = configured("secret");
    // A limit of 0 is raised to 1 and 6000 is cut to 5000. The 60-second timeout starts at exactly
    // 1000 rows; below that the request carries no timeout of its own.
    const struct {
        std::uint32_t limit;
        const char* lmt;
        std::optional<std::chrono::milliseconds> timeout;
    } cases[] = {{0, "lmt=1", std::nullopt},
                 {999, "lmt=999", std::nullopt},
                 {1000, "lmt=1000", std::chrono::seconds(60)},
                 {6000, "lmt=5000", std::chrono::seconds(60)}};
    for (const auto& c : cases) {
        // kline_request builds the request without sending it, so URL and timeout can be checked
        // without a server.
        const auto req = a->kline_request({"1.600519", 101, 0, "20500101", c.limit});
        ASSERT_TRUE(req);
        // Matching at the end of the URL matters: a plain search for lmt=1 would also accept
        // lmt=1000.
        EXPECT_TRUE(req->url.ends_with(std::string("&end=20500101&") + c.lmt)) << req->url;
        EXPECT_EQ(req->timeout, c.timeout) << c.limit;
        EXPECT_EQ(req->url.find("secret"), std::string::npos);
    }
    const auto req = a->kline_request({"1.600519", 101, 2, "20240102", 5});
    // Pins the whole URL, including the field lists and the parameter order, with a basis and an
    // end date that differ from the loop's.
    EXPECT_EQ(req->url, kline.base_url() +
                            "/api/qt/stock/kline/get?secid=1.600519&fields1=f1,f2,f3,f4,f5,f6"
                            "&fields2=f51,f52,f53,f54,f55,f56,f57&klt=101&fqt=2&end=20240102&lmt=5");
}

TEST_F(EastmoneyAdapter, ACodeWithQuerySignsReachesTheServiceAsOneValue) {
    auto a = configured();
    // Put into the URL unescaped, the # would start the fragment and cut off everything after
    // secid, klt included; the & would split the code into two parameters.
    const auto odd = em_test::cn("SZSE", "A&klt=5#/x");
    // The rows are filed under the secid as it reads after decoding: market 0 for SZSE, with the
    // code in upper case.
    kline.set_klines("0.A&KLT=5#/X", 101, 0, {"2024-06-11,1,1,1,1,1"});
    auto bars = klines(*a, cn::EastMoneyCnAdapter::secid_for(odd), 101, 10);
    ASSERT_TRUE(bars) << bars.error().message();
    EXPECT_EQ(bars->size(), 1u);
    const auto q = EastmoneyFake::query_of(kline.requests(EastmoneyFake::kKlinePath).back());
    EXPECT_EQ(q.at("secid"), "0.A&KLT=5#/X");
    EXPECT_EQ(q.at("klt"), "101");
}

TEST_F(EastmoneyAdapter, KlineRepliesWithoutDataGiveNoBarsAndDecimalsAreCapped) {
    auto a = configured();
    // Missing or null data counts as an empty series with 2 decimals, not as a failure. A stated
    // 12 decimals is capped at 8. The last body writes the objects as arrays, read by position:
    // the rows first, then a null for the decimals, which again gives 2.
    const struct {
        const char* body;
        std::size_t bars;
        std::uint32_t decimals;
    } cases[] = {{R"({"data":null})", 0, 2},
                 {R"({"rc":0})", 0, 2},
                 {R"({"data":{}})", 0, 2},
                 {R"({"data":{"decimal":3,"klines":["2024-06-11,1,1,1,1,1"]}})", 1, 3},
                 {R"({"data":{"decimal":12,"klines":[]}})", 0, 8},
                 {R"([[["2024-06-11,1,1,1,1,1"],null]])", 1, 2}};
    for (const auto& c : cases) {
        // fail_next answers just the next request on the path, and here it also serves replies
        // that must succeed.
        kline.fail_next(EastmoneyFake::kKlinePath, testkit::HttpReply::json(c.body));
        auto series = run(a->klines({"1.600519", 101, 0, "20500101", 5}));
        ASSERT_TRUE(series) << c.body << ": " << series.error().message();
        EXPECT_EQ(series->bars.size(), c.bars) << c.body;
        EXPECT_EQ(series->decimals, c.decimals) << c.body;
    }
    // Stricter than it looks beside the cases above: klines may be missing but not null, and data
    // may be null but not given twice. Negative decimals and a row that is not a string are
    // refused as well.
    for (const char* bad : {R"({"data":{"klines":null}})", R"({"data":{"decimal":-1}})",
                            R"({"data":{"klines":[1]}})", R"({"data":null,"data":null})"}) {
        kline.fail_next(EastmoneyFake::kKlinePath, testkit::HttpReply::json(bad));
        auto series = run(a->klines({"1.600519", 101, 0, "20500101", 5}));
        ASSERT_FALSE(series) << bad;
        EXPECT_EQ(series.error().kind(), DataHubError::Kind::Parse) << bad;
        // The part in brackets varies with the body, so the prefix alone is compared. text()
        // leaves out the "upstream parse error: " that message() puts in front.
        EXPECT_TRUE(series.error().text().starts_with("Invalid market data (")) << series.error().text();
    }
}

TEST_F(EastmoneyAdapter, FailuresOfTheServiceKeepTheirTexts) {
    auto a = configured("secret");
    kline.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::unavailable());
    auto busy = klines(*a, "1.600519", 101, 5);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), DataHubError::network("Market API returned HTTP 503 Service Unavailable"));

    kline.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::html());
    auto html = klines(*a, "1.600519", 101, 5);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), DataHubError::parse("Invalid market data (Syntax at 1:1)"));

    // The fourth field is the high, and 0.5 lies below the 1 of open, close and low. One such row
    // fails the whole reply, and the error quotes it.
    kline.fail_next(EastmoneyFake::kKlinePath,
                    testkit::HttpReply::json(R"({"data":{"klines":["2024-06-11,1,1,0.5,1,1"]}})"));
    auto row = klines(*a, "1.600519", 101, 5);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error(), DataHubError::parse("invalid EastMoney OHLCV row: 2024-06-11,1,1,0.5,1,1"));

    // A rate-limit reply names the provider and holds the shared bucket back.
    kline.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::rate_limited(30));
    // Comes after the other failures because the hold it puts on the bucket would reach them too.
    auto limited = klines(*a, "1.600519", 101, 5);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), DataHubError::rate_limited("cn-equities"));
    const auto wait = a->retry_after();
    ASSERT_TRUE(wait);
    // The reply asked for 30 seconds; the margin of 10 allows for time that passes before the
    // check.
    EXPECT_GT(*wait, std::chrono::seconds(20));
    for (const auto& e : {busy.error(), html.error(), row.error(), limited.error()})
        EXPECT_EQ(e.message().find("secret"), std::string::npos);

    // Without with_config there is no address to ask, and the text tells the user where to set
    // one.
    auto bare = registered();
    auto unset = klines(*bare, "1.600519", 101, 5);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), DataHubError::invalid_config("Set your market API address in Data sources."));
}

TEST_F(EastmoneyAdapter, ConnectionProbeAsksForTheNewestDailyBar) {
    auto a = configured();
    serve_daily(2024_y / 6 / 11);
    EXPECT_TRUE(run(a->connection_latency()));
    // The probe is a real kline request for a fixed symbol: one unadjusted daily row with the far
    // end date.
    const auto q = EastmoneyFake::query_of(kline.requests(EastmoneyFake::kKlinePath).back());
    EXPECT_EQ(q.at("secid"), "1.600519");
    EXPECT_EQ(q.at("lmt"), "1");
    EXPECT_EQ(q.at("fqt"), "0");
    EXPECT_EQ(q.at("end"), "20500101");
    // klines accepts an empty series, but the probe treats it as an error, because a service
    // without a single bar for this symbol proves nothing.
    kline.fail_next(EastmoneyFake::kKlinePath, testkit::HttpReply::json(R"({"data":{"klines":[]}})"));
    auto empty = run(a->connection_latency());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DataHubError::parse("No EastMoney quote data"));
}

// ---- price bases ----

TEST_F(EastmoneyAdapter, PriceBasesArePinnedToTheShanghaiDay) {
    // 23:59 in Shanghai is 15:59 UTC, and the midnight tested below is 16:00 UTC on the same UTC
    // date. A basis pinned to the UTC day would fail to expire there.
    clock->set_utc_ms(sh(2025, 3, 7, 23, 59));
    auto base = registered();
    // Unadjusted prices need no pinned copy, so the caller gets null and stays with the adapter it
    // has.
    EXPECT_EQ(base->price_basis(kx_model::AdjustmentMode::None), nullptr);
    auto hfq = base->price_basis(kx_model::AdjustmentMode::Hfq);
    ASSERT_TRUE(hfq);
    // Basis and day go into the cache id, so adjusted bars of different days do not mix. id()
    // stays the plain provider id.
    EXPECT_EQ(hfq->cache_id(), "cn-equities|fqt=2|2025-03-07");
    EXPECT_EQ(hfq->id(), "cn-equities");
    // The configured adapter is a temporary that this statement releases, so the pinned copy has
    // to work without it.
    auto qfq = configured()->price_basis(kx_model::AdjustmentMode::Qfq);
    EXPECT_EQ(qfq->cache_id(), "cn-equities@" + kline.base_url() + "|fqt=1|2025-03-07");
    // Asked of a copy, it pins afresh from the layer's cache text.
    EXPECT_EQ(qfq->price_basis(kx_model::AdjustmentMode::Hfq)->cache_id(),
              "cn-equities@" + kline.base_url() + "|fqt=2|2025-03-07");
    EXPECT_TRUE(base->basis_current());
    EXPECT_TRUE(hfq->basis_current());
    // One minute later a new Shanghai day has begun. Adjusted prices can be rescaled from day to
    // day, so the pinned copy expires, while the base carries no day and stays current.
    clock->set_utc_ms(sh(2025, 3, 8, 0, 0));
    EXPECT_FALSE(hfq->basis_current());
    EXPECT_TRUE(base->basis_current());
}

TEST_F(EastmoneyAdapter, PinnedCopiesAskForTheirBasisExceptOnMinutes) {
    auto qfq = configured()->price_basis(kx_model::AdjustmentMode::Qfq);
    // Both bases have rows, so a request for the wrong one would succeed as well; the recorded fqt
    // is what tells them apart.
    serve_daily(2024_y / 6 / 11);
    kline.set_klines("1.600519", 101, 1, em_test::weekday_rows(2024_y / 1 / 2, 2024_y / 6 / 11));
    auto bars = run(qfq->fetch_bars({moutai(), Timeframe::D1, 10, std::nullopt, std::nullopt}));
    ASSERT_TRUE(bars) << bars.error().message();
    const auto reqs = kline.requests(EastmoneyFake::kKlinePath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(EastmoneyFake::query_of(reqs[0]).at("fqt"), "1");
    EXPECT_EQ(EastmoneyFake::query_of(reqs[0]).at("klt"), "101");
}

// ---- drawing basis history ----

TEST_F(EastmoneyAdapter, DrawingBasisHistoryReadsTheThreeSeriesOfThePage) {
    // Asked of a copy pinned to fqt 1, which must still fetch all three bases and not just its
    // own.
    auto a = configured()->price_basis(kx_model::AdjustmentMode::Qfq);
    const auto s = em_test::dividend_and_split();
    kline.set_klines("1.600519", 101, 0, s.raw);
    kline.set_klines("1.600519", 101, 2, s.hfq);
    kline.set_klines("1.600519", 101, 1, s.qfq);
    auto h = run(a->drawing_basis_history(moutai()));
    ASSERT_TRUE(h) << h.error().message();
    // Two layers: the result may be an error, and a successful result may still hold no history.
    ASSERT_TRUE(*h);
    EXPECT_EQ((*h)->raw.size(), 3u);
    EXPECT_EQ((*h)->forward_quotes.size(), 3u);
    EXPECT_EQ((*h)->through, sh(2024, 1, 17, 9, 30));
    const auto reqs = kline.requests(EastmoneyFake::kKlinePath);
    ASSERT_EQ(reqs.size(), 3u);
    // The three requests may arrive in any order, and a multiset also shows a basis asked for
    // twice.
    std::multiset<std::string> fqts;
    for (const auto& r : reqs) {
        const auto q = EastmoneyFake::query_of(r);
        EXPECT_EQ(q.at("lmt"), "5000");
        EXPECT_EQ(q.at("end"), "20500101");
        fqts.insert(q.at("fqt"));
    }
    EXPECT_EQ(fqts, (std::multiset<std::string>{"0", "1", "2"}));

    // One row less in the back-adjusted series.
    auto short_hfq = s.hfq;
    // Now 3, 2 and 3 rows: the series no longer pair up day by day, and the whole history is
    // refused instead of cut to the common part.
    short_hfq.pop_back();
    kline.set_klines("1.600519", 101, 2, short_hfq);
    auto uneven = run(a->drawing_basis_history(moutai()));
    ASSERT_FALSE(uneven);
    EXPECT_EQ(uneven.error(), DataHubError::parse("Cannot verify the native A-share drawing price history"));
    EXPECT_EQ(uneven.error().message(),
              "upstream parse error: Cannot verify the native A-share drawing price history");

    // The short series is still being served, so this also shows that a failed request is reported
    // as itself and not as a history that cannot be verified.
    kline.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::unavailable());
    auto failed = run(a->drawing_basis_history(moutai()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::network("Market API returned HTTP 503 Service Unavailable"));
}

TEST_F(EastmoneyAdapter, DrawingBasisHistoryPagesBackAndStopsWhenAPageDoesNotMoveBack) {
    auto a = configured();
    // 5000 weekdays and 10 more: the first page is full, the second ends the day before it.
    const auto rows = em_test::weekday_rows(1990_y / 1 / 1, 2024_y / 6 / 11);
    ASSERT_GT(rows.size(), 5000u);
    // With three identical series the relation between the prices does not change, which is why
    // thousands of rows come down to a single raw entry below.
    for (const std::uint32_t fqt : {0u, 1u, 2u})
        kline.set_klines("1.600519", 101, fqt, rows);
    auto h = run(a->drawing_basis_history(moutai()));
    ASSERT_TRUE(h) << h.error().message();
    const auto reqs = kline.requests(EastmoneyFake::kKlinePath);
    // Three series of two pages each.
    ASSERT_EQ(reqs.size(), 6u);
    const std::string oldest_of_first = rows[rows.size() - 5000].substr(0, 10);
    // Requests 0 to 2 ask for the first page, so index 3 belongs to the second page, whichever
    // series it is for.
    const auto second_end = EastmoneyFake::query_of(reqs[3]).at("end");
    // Without the dashes 2024-06-11 becomes 20240611, and such strings compare in date order. An
    // end equal to the oldest day would fetch that day twice.
    EXPECT_LT(second_end,
              oldest_of_first.substr(0, 4) + oldest_of_first.substr(5, 2) + oldest_of_first.substr(8, 2));
    EXPECT_EQ((*h)->raw.size(), 1u);

    // A service that answers the same full page whatever the end date.
    std::string page = R"({"data":{"decimal":2,"klines":[)";
    // Joins the newest 5000 rows into one JSON array, with a comma before each row but the first.
    for (std::size_t i = rows.size() - 5000; i < rows.size(); ++i)
        page += (i == rows.size() - 5000 ? "\"" : ",\"") + rows[i] + "\"";
    page += "]}}";
    // The handler keeps its own copy of the page because the server outlives this test's locals.
    kline.server().set_handler(
        [page](const testkit::RecordedRequest&) { return testkit::HttpReply::json(page); });
    // A full page normally means that older rows remain. Without a check that the dates move back,
    // the paging would not end.
    auto stuck = run(a->drawing_basis_history(moutai()));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), DataHubError::parse("Cannot verify the native A-share drawing price history"));
}

// ---- bar history request sizes ----

TEST_F(EastmoneyAdapter, HistoryRequestSizesAndEndDates) {
    auto a = configured();
    serve_daily(2024_y / 6 / 11);
    const auto e = sh(2024, 5, 20, 9, 30);
    // Daily requests add 16 rows. M3 is built from minutes: 101 bars of 3 are 303, and an end time
    // adds 241, a session of 240 minutes and one more, because the end is a whole day whose later
    // rows use up part of the reply. M5 adds 49 in the same way, and H2 takes 22 hourly rows plus
    // 5. Daily ends move a week on, the weekly end to that week's Friday.
    const struct {
        Timeframe tf;
        std::uint32_t limit;
        std::optional<std::int64_t> to;
        const char* klt;
        const char* lmt;
        const char* end;
    } cases[] = {
        {Timeframe::D1, 100, e, "101", "116", "20240527"},
        {Timeframe::D1, 100, std::nullopt, "101", "116", "20500101"},
        {Timeframe::M3, 100, e, "1", "544", "20240520"},
        {Timeframe::M3, 100, std::nullopt, "1", "303", "20500101"},
        {Timeframe::M1, 100, std::nullopt, "1", "100", "20500101"},
        {Timeframe::M5, 100, e, "5", "149", "20240520"},
        {Timeframe::H2, 10, e, "60", "27", "20240520"},
        {Timeframe::W1, 10, e, "102", "10", "20240524"},
        {Timeframe::M1, 0, std::nullopt, "1", "1", "20500101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tf.as_str() + " " + std::to_string(c.limit));
        auto got = run(a->fetch_observed_bars({moutai(), c.tf, c.limit, std::nullopt, c.to}));
        ASSERT_TRUE(got) << got.error().message();
        // The last kline request is the history request itself: the daily rows have no weekday
        // gaps, so no weekly bars are fetched after it.
        const auto q = EastmoneyFake::query_of(kline.requests(EastmoneyFake::kKlinePath).back());
        EXPECT_EQ(q.at("klt"), c.klt);
        EXPECT_EQ(q.at("lmt"), c.lmt);
        EXPECT_EQ(q.at("end"), c.end);
        // The request still asks for one row, which is then dropped.
        if (c.limit == 0) {
            EXPECT_TRUE(got->bars.empty());
        }
    }
    // The 116 rows end on 27 May. Five of them are later than 20 May and are dropped, and of the
    // 111 left the newest 100 are kept, the end time included.
    auto daily = run(a->fetch_observed_bars({moutai(), Timeframe::D1, 100, std::nullopt, e}));
    ASSERT_EQ(daily->bars.size(), 100u);
    EXPECT_EQ(daily->bars.back().time, e);
    // An unsupported timeframe must be refused before anything is sent.
    const std::size_t sent = kline.server().request_count();
    auto unsupported = run(a->fetch_observed_bars({moutai(), Timeframe::S1, 10, std::nullopt, std::nullopt}));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), DataHubError::unsupported_timeframe("cn-equities", Timeframe::S1));
    EXPECT_EQ(kline.server().request_count(), sent);
}

TEST_F(EastmoneyAdapter, AfterTheCloseTheQuoteTimeIsObservedAndReusedForThreeSeconds) {
    auto a = configured();
    serve_daily(2024_y / 6 / 12);
    clock->set_utc_ms(sh(2024, 6, 12, 15, 30));
    // f124 counts seconds, so this quote was made at 15:00:02, which comes back below in
    // milliseconds.
    quote.set_quote("1.600519", fmt::format(R"({{"f12":"600519","f13":1,"f2":10.5,"f124":{}}})",
                                            sh(2024, 6, 12, 15, 0) / 1000 + 2));
    const dh::BarRequest req{moutai(), Timeframe::D1, 5, std::nullopt, std::nullopt};
    auto first = run(a->fetch_observed_bars(req));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->observed_through, sh(2024, 6, 12, 15, 0) + 2000);
    EXPECT_EQ(quote.requests(EastmoneyFake::kQuotePath).size(), 1u);
    // Two seconds on, within the three for which a quote time is reused, so the quote count must
    // stay at one.
    clock->set_utc_ms(sh(2024, 6, 12, 15, 30) + 2000);
    auto second = run(a->fetch_observed_bars(req));
    EXPECT_EQ(second->observed_through, first->observed_through);
    EXPECT_EQ(quote.requests(EastmoneyFake::kQuotePath).size(), 1u);
    // Before the close the bars' own time stands, without a quote; a failed quote is dropped.
    clock->set_utc_ms(sh(2024, 6, 13, 15, 30));
    // A day later the kept quote time is too old and a new quote is asked for. It fails, but the
    // bars are still delivered.
    serve_daily(2024_y / 6 / 13);
    quote.fail_next(EastmoneyFake::kQuotePath, EastmoneyFake::unavailable());
    auto third = run(a->fetch_observed_bars(req));
    ASSERT_TRUE(third);
    // Falls back to the stamp of the newest bar, its 09:30 open.
    EXPECT_EQ(third->observed_through, sh(2024, 6, 13, 9, 30));
}

// ---- live bars ----

TEST_F(EastmoneyAdapter, LiveBarsPollTheRequestedTimeframeEveryFourSeconds) {
    auto a = configured();
    serve_daily(2024_y / 6 / 12);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle = run(a->subscribe(moutai(), Timeframe::D1, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    // Waits for the first poll to deliver, so the checks below need no waiting of their own.
    const auto event = run(rx.recv());
    ASSERT_TRUE(event);
    const auto* updated = std::get_if<kx_model::InternalMarketEvent::BarUpdated>(&event->value);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->bar.time, sh(2024, 6, 12, 9, 30));
    // The fake clock records the sleeps asked of it, so the four-second interval is checked
    // without spending four seconds.
    ASSERT_FALSE(clock->sleeps().empty());
    EXPECT_EQ(clock->sleeps().front(), std::chrono::seconds(4));
    EXPECT_EQ(EastmoneyFake::query_of(kline.requests(EastmoneyFake::kKlinePath).front()).at("klt"), "101");

    auto [tx1, rx1] = rt::channel<kx_model::InternalMarketEvent>(1);
    // The refusal comes from subscribe itself, not as an event on the channel.
    auto refused = run(a->subscribe(moutai(), Timeframe::S1, std::move(tx1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DataHubError::unsupported_timeframe("cn-equities", Timeframe::S1));
}

} // namespace
