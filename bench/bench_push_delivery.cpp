// Push delivery to a loopback service, beside a bare POST of the same body, URL and headers with a
// client built the same way (once). The difference is what a delivery adds: reading the channel
// settings, checking the URL, building its own client, composing the body (the WEBHOOK one holds a
// whole stored signal, written with sorted members) and, for DingTalk, reading the reply body.

#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "kx_adapters/http.hpp"
#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/push_channels/delivery.hpp"
#include "testkit/http_server.hpp"

namespace {

namespace rt = kx_datahub::rt;
namespace http = kx_adapters::http;
namespace push = nuvor_desktop::push_channels;
using kx_storage::HistoryItem;
using kx_storage::NotificationChannelRecord;

// Started on first use and shared by all four benchmarks. The server is deliberately never
// deleted, so it takes no part in the destruction of statics at exit. The default reply carries a
// JSON body because the DingTalk delivery reads it.
testkit::HttpServer& service() {
    static testkit::HttpServer* s = [] {
        auto* srv = new testkit::HttpServer();
        srv->set_default(testkit::HttpReply::json(R"({"errcode":0,"errmsg":"ok"})"));
        return srv;
    }();
    return *s;
}

// Binary mode keeps the bytes as stored, so a body read here goes out unaltered. A file that
// cannot be opened gives an empty string, not an error.
std::string testdata_text(const std::string& relative) {
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HistoryItem stored_signal() {
    auto signal = kx_model::json::from_text<kx_rules::Signal>(testdata_text("rules/signal_full.json"));
    return HistoryItem{7, signal ? *signal : kx_rules::Signal{}, "FAILED notification daemon unavailable"};
}

// `deliver` uses only the channel, `bare_post` only the URL and body. Both halves must describe
// the same request, or the difference between the two timings means nothing.
struct Case {
    NotificationChannelRecord channel;
    std::string url;
    std::string body; // what the delivery sends, for the bare POST
};

// The URL is pasted into the JSON settings without escaping, so it must contain no quote or
// backslash. The body file has to match what a delivery composes from `stored_signal`.
Case webhook_case() {
    const std::string url = service().base_url() + "/alerts?key=k";
    return {
        NotificationChannelRecord{"w", "WEBHOOK", "W", true, R"({"url":")" + url + R"(","secret":"s"})", 0},
        url, testdata_text("push/webhook_signal_body.json")};
}

// In the raw string `\n` stays two characters, which is the JSON escape between title and text.
// Both parts repeat the arguments in `deliver`, so change them together.
Case dingtalk_case() {
    const std::string url = service().base_url() + "/robot/send?access_token=t";
    return {
        NotificationChannelRecord{"d", "DINGTALK", "D", true, R"({"url":")" + url + R"("})", 0}, url,
        R"({"msgtype":"text","text":{"content":"[Nuvor] Breakout long: scale-in\nUS:NASDAQ:AAPL 99.75"}})"};
}

// The runtime, delivery object and signal are made before the loop and are not timed. Deliveries
// run one at a time, as `block_on` waits for each, which also keeps `item` alive while its pointer
// is in use.
void deliver(benchmark::State& state, const Case& c) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    const push::PushDelivery delivery{std::string(push::kTelegramApiBase), push::kPushTimeout};
    const HistoryItem item = stored_signal();
    std::int64_t failures = 0;
    for (auto _ : state) {
        const auto r = rt::block_on(runtime, delivery.deliver_channel(c.channel, "Breakout long: scale-in",
                                                                      "US:NASDAQ:AAPL 99.75", &item));
        // Adds 1 for a failed delivery and carries on, so figures are comparable only when this
        // counter reads 0.
        failures += !r;
    }
    state.counters["failures"] = static_cast<double>(failures);
}

// Takes the request by value so that the coroutine frame owns it until the send completes.
rt::Task<http::Result> post(http::Request request) {
    co_return co_await http::async_send(std::move(request), rt::use_task);
}

void bare_post(benchmark::State& state, const Case& c, bool bearer) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    // Built once outside the timed loop, whereas a delivery builds its client on each call; that
    // cost is part of the measured difference.
    const auto client =
        kx_adapters::proxy::build_http_client_with_ua(push::kPushTimeout, std::string(push::kPushUserAgent))
            .value();
    std::int64_t failures = 0;
    for (auto _ : state) {
        http::Request request;
        request.client = client;
        request.method = "POST";
        request.url = c.url;
        request.header("Content-Type", "application/json");
        // The token is the `secret` from the webhook channel's settings. The DingTalk channel has
        // none, so its baseline passes false.
        if (bearer) {
            request.header("Authorization", "Bearer s", true);
        }
        request.body = c.body;
        const auto r = rt::block_on(runtime, post(std::move(request)));
        // The status is read only when a result exists, so a request adds at most 1, whether the
        // send failed or the reply was not 200.
        failures += !r || r->status != 200;
    }
    state.counters["failures"] = static_cast<double>(failures);
}

void BM_PushDeliverWebhookSignal(benchmark::State& state) {
    deliver(state, webhook_case());
}
// Wall time is used because the work runs on the runtime's threads while the benchmark thread
// waits, and its CPU time would miss most of it.
BENCHMARK(BM_PushDeliverWebhookSignal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PushBarePostWebhookSignal(benchmark::State& state) {
    bare_post(state, webhook_case(), true);
}
BENCHMARK(BM_PushBarePostWebhookSignal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PushDeliverDingTalk(benchmark::State& state) {
    deliver(state, dingtalk_case());
}
BENCHMARK(BM_PushDeliverDingTalk)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PushBarePostDingTalk(benchmark::State& state) {
    bare_post(state, dingtalk_case(), false);
}
BENCHMARK(BM_PushBarePostDingTalk)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
