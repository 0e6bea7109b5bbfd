// Network layer: budgeted JSON requests from many tasks against the loopback server,
// beside a plain libcurl multi loop doing the same requests; a CONNECT tunnel plus
// WebSocket handshake.

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/user_api.hpp"
#include "kx_adapters/ws.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/http_server.hpp"
#include "testkit/ws_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace rt = kx_datahub::rt;
using namespace std::chrono_literals;

namespace {

// Here the adapter layer's JSON requests are timed against a bare libcurl loop, and WebSocket
// handshakes through a proxy against direct ones. Both request benchmarks fetch the same small
// body from one shared loopback server, 64 requests in flight and 16 per task or handle. The
// adapter side also decodes each body into records through the codec declared here, while a timer
// on the same runtime records how late it wakes. Failures and lateness are reported as counters
// beside the timings.
struct BenchBar {
    std::int64_t t = 0;
    double o = 0, h = 0, l = 0, c = 0, v = 0;
};
// Ties each JSON key to its field; the keys must match those written by bars_body.
inline constexpr kx_model::json::Member<BenchBar> bench_bar_members[] = {
    kx_model::json::field<&BenchBar::t>("t"), kx_model::json::field<&BenchBar::o>("o"),
    kx_model::json::field<&BenchBar::h>("h"), kx_model::json::field<&BenchBar::l>("l"),
    kx_model::json::field<&BenchBar::c>("c"), kx_model::json::field<&BenchBar::v>("v")};
inline constexpr kx_model::json::RecordDesc<BenchBar> bench_bar_desc{"BenchBar", bench_bar_members};

} // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that namespace
// closes above and reopens below. It must also come before the first read_json of BenchBar that
// needs it.
template <>
struct kx_model::json::Codec<BenchBar> : kx_model::json::RecordCodec<BenchBar, bench_bar_desc> {};

namespace {

constexpr int kTasks = 64;
constexpr int kPerTask = 16;

std::string bars_body() {
    std::string s = "[";
    // The index becomes one digit of the timestamp, and a comma precedes every object but the
    // first. The count of three is what BM_ReadJsonTasks checks for.
    for (int i = 0; i < 3; ++i)
        s += (i ? "," : "") + std::string("{\"t\":17000000") + std::to_string(i) +
             "000,\"o\":189.5,\"h\":190.25,\"l\":189.0,\"c\":190.0,\"v\":12345.0}";
    return s + "]";
}

testkit::HttpServer& server() {
    static testkit::HttpServer* s = [] {
        // Never deleted, so the server lives until the process ends and no destructor runs during
        // static teardown.
        auto* srv = new testkit::HttpServer();
        srv->set_default(testkit::HttpReply::json(bars_body()));
        return srv;
    }();
    return *s;
}

// Lateness of a 1 ms periodic timer on the same runtime, in microseconds.
rt::Task<void> ticker(std::atomic<bool>& stop, std::vector<double>& late) {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex.inner());
    // The flag is read once per tick, so the coroutine ends about a millisecond after stop is set.
    // Both references must stay valid until then.
    while (!stop.load()) {
        // Each deadline is counted from the present, so one late wake-up does not add to the
        // lateness of the next.
        auto due = std::chrono::steady_clock::now() + 1ms;
        t.expires_at(due);
        co_await t.async_wait(rt::use_task);
        late.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
    }
}

void BM_ReadJsonTasks(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 4});
    auto api = kx_adapters::UserMarketApi::empty("bench", 1e9, 1e9)
                   .configured(std::nullopt, server().base_url())
                   .value();
    std::vector<double> late;
    std::atomic<bool> stop{false};
    auto tick = rt::spawn(runtime, ticker(stop, late));
    std::int64_t failures = 0;
    for (auto _ : state) {
        std::vector<rt::JoinHandle<int>> tasks;
        for (int i = 0; i < kTasks; ++i) {
            // The api is passed as a parameter because a coroutine keeps its parameters in its own
            // frame. A capture would live in the temporary lambda, which is gone while the task
            // still runs.
            tasks.push_back(rt::spawn(runtime, [](kx_adapters::UserMarketApi api) -> rt::Task<int> {
                int bad = 0;
                for (int k = 0; k < kPerTask; ++k) {
                    auto r = co_await api.read_json<std::vector<BenchBar>>(api.get("/bars").value());
                    // Counts a request as bad if it failed or did not decode to exactly three
                    // bars.
                    bad += (!r || r->size() != 3);
                }
                co_return bad;
            }(api)));
        }
        for (auto& t : tasks)
            failures += t.wait();
    }
    // The ticker must have finished before late is sorted, since it appends to that vector without
    // a lock.
    stop = true;
    tick.wait();
    std::sort(late.begin(), late.end());
    state.SetItemsProcessed(state.iterations() * kTasks * kPerTask);
    state.counters["failures"] = static_cast<double>(failures);
    // With 200 samples the index is 198, the second largest; it stays below the size for any
    // non-empty vector.
    state.counters["timer_p99_us"] = late.empty() ? 0 : late[late.size() * 99 / 100];
    state.counters["timer_max_us"] = late.empty() ? 0 : late.back();
}
// Real time is used because the work runs on the runtime's threads, which the CPU time of the
// benchmark thread would miss.
BENCHMARK(BM_ReadJsonTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl treats any return value other than the number of bytes offered as an error and aborts
// the transfer. The data is not null-terminated, hence the explicit length.
std::size_t sink(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The same requests with a bare curl multi loop: 64 handles in flight, reused, keep-alive.
void BM_CurlMultiBaseline(benchmark::State& state) {
    const std::string url = server().base_url() + "/bars";
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easy(kTasks);
    // Sized once and never resized, because each handle keeps a pointer to its own string.
    std::vector<std::string> bodies(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        easy[i] = curl_easy_init();
        curl_easy_setopt(easy[i], CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy[i], CURLOPT_PROXY, "");
        curl_easy_setopt(easy[i], CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(easy[i], CURLOPT_WRITEDATA, &bodies[i]);
        curl_easy_setopt(easy[i], CURLOPT_USERAGENT, "Nuvor/0.1");
    }
    for (auto _ : state) {
        std::vector<int> left(kTasks, kPerTask);
        int running = 0;
        for (int i = 0; i < kTasks; ++i)
            curl_multi_add_handle(multi, easy[i]);
        int active = kTasks;
        while (active > 0) {
            curl_multi_perform(multi, &running);
            int q = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &q)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                // The handle is looked up before the removal below, since libcurl does not keep
                // the message valid after curl_multi_remove_handle.
                auto i = static_cast<int>(std::find(easy.begin(), easy.end(), m->easy_handle) - easy.begin());
                // A finished handle has to leave the multi handle before it can be added again,
                // which starts its next request. After its sixteenth it stays out and active drops
                // by one.
                curl_multi_remove_handle(multi, easy[i]);
                bodies[i].clear();
                if (--left[i] > 0)
                    curl_multi_add_handle(multi, easy[i]);
                else
                    --active;
            }
            // Waits for socket activity for at most 100 ms instead of spinning, and is skipped
            // once the last transfer is done.
            if (active > 0)
                curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kTasks * kPerTask);
    // By now the loop has removed every easy handle, so they can be freed before the multi handle.
    for (auto* e : easy)
        curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
}
BENCHMARK(BM_CurlMultiBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connects to the URL and closes again; 1 on failure.
int connect_and_close(rt::Runtime& runtime, const std::string& url) {
    // The URL is a parameter for the same reason as api above: it must live in the coroutine's
    // frame.
    return rt::block_on(runtime, [](std::string url) -> rt::Task<int> {
        auto c = co_await kx_adapters::proxy::connect_ws(url);
        if (!c)
            co_return 1;
        // The close is awaited, so its time is part of each measured iteration.
        co_await c->stream->close();
        co_return 0;
    }(url));
}

// CONNECT tunnel through the loopback proxy (with credentials) plus the WebSocket opening
// handshake.
void BM_TunnelWsHandshake(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    testkit::WsServer ws;
    testkit::ConnectProxy proxy;
    (void)kx_adapters::proxy::set_network_proxy(proxy.url("user:secret"));
    const std::string url = ws.url("/stream", "127.0.0.2");
    std::int64_t failures = 0;
    // connect_ws takes no proxy argument, so the proxy setting has to be in place before this
    // loop. Clearing it afterwards keeps it from affecting the direct benchmark.
    for (auto _ : state)
        failures += connect_and_close(runtime, url);
    (void)kx_adapters::proxy::set_network_proxy(std::nullopt);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_TunnelWsHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same handshake directly, for comparison.
void BM_DirectWsHandshake(benchmark::State& state) {
    // The same worker count as in the tunnel benchmark, so the runtime setup does not account for
    // a difference between the two.
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    testkit::WsServer ws;
    const std::string url = ws.url("/stream");
    std::int64_t failures = 0;
    for (auto _ : state)
        failures += connect_and_close(runtime, url);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_DirectWsHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
