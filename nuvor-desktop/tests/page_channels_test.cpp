// The shell's channel deliveries across page loads: a reloaded page numbers its channels from 1
// again, so a channel is its window's, its page's and its id's; pushes to an older page's
// channels are refused and what was queued for the old page never reaches the new one. Then,
// through the dispatcher, the streams of a page that was reloaded end quietly while the new
// page's channel with the same id gets only its own messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/quote.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/page_channels.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::page_channels_test {
namespace {

namespace json = kx_model::json;
namespace rt = kx_datahub::rt;
using dispatchtest::eventually;

std::string message(std::uint32_t channel, std::uint64_t index, const std::string& m) {
    return fmt::format(R"({{"c":{},"p":{{"index":{},"message":{}}}}})", channel, index, m);
}

TEST(PageChannelsTest, AReloadedPagesChannelsStartAfreshAndTheOldPagesAreRefused) {
    PageChannels pages;
    pages.view_opened("main");
    EXPECT_EQ(pages.page_load("main"), 0u);
    const std::uint64_t first = pages.page_loaded("main");
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(pages.push("main", first, 5, "1").schedule);
    EXPECT_FALSE(pages.push("main", first, 5, "2").schedule); // already scheduled
    EXPECT_EQ(pages.take("main"), (std::vector<std::string>{message(5, 0, "1"), message(5, 1, "2")}));
    EXPECT_TRUE(pages.push("main", first, 5, "3").accepted); // queued, not yet delivered

    const std::uint64_t second = pages.page_loaded("main");
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(pages.page_load("main"), 2u);
    // The old page's channel 5 fails, and what was queued for the old page is gone.
    EXPECT_FALSE(pages.push("main", first, 5, "4").accepted);
    EXPECT_FALSE(pages.end("main", first, 5).accepted);
    EXPECT_TRUE(pages.take("main").empty());
    // The new page's channel 5 numbers its messages from 0.
    EXPECT_TRUE(pages.push("main", second, 5, "quote").schedule);
    EXPECT_EQ(pages.take("main"), (std::vector<std::string>{message(5, 0, "quote")}));
}

TEST(PageChannelsTest, EndsEventsAndGoneWindows) {
    PageChannels pages;
    EXPECT_FALSE(pages.push("main", 0, 1, "x").accepted); // no window
    pages.view_opened("main");
    pages.view_opened("kx-win-1");
    const std::uint64_t page = pages.page_loaded("main");
    EXPECT_EQ(pages.page_loaded("kx-win-1"), 1u); // each window counts its own loads
    ASSERT_TRUE(pages.push("main", page, 1, R"("a")").accepted);
    EXPECT_TRUE(pages.end("main", page, 1).accepted);
    EXPECT_FALSE(pages.end("main", page, 1).accepted); // once
    EXPECT_FALSE(pages.push("main", page, 1, "b").accepted);
    EXPECT_TRUE(pages.event("main", R"({"e":"plans-changed"})").accepted);
    EXPECT_EQ(pages.take("main"),
              (std::vector<std::string>{message(1, 0, R"("a")"), R"({"c":1,"p":{"index":1,"end":true}})",
                                        R"({"e":"plans-changed"})"}));
    pages.view_gone("main");
    EXPECT_FALSE(pages.push("main", page, 2, "c").accepted);
    EXPECT_FALSE(pages.event("main", "{}").accepted);
    EXPECT_EQ(pages.page_load("main"), 0u);
    EXPECT_TRUE(pages.push("kx-win-1", 1, 2, "d").accepted);
    // A new window of the same label: the closed one's channels stay dead.
    pages.view_opened("main");
    EXPECT_EQ(pages.page_loaded("main"), page + 1);
    EXPECT_FALSE(pages.push("main", page, 2, "e").accepted);
    EXPECT_TRUE(pages.push("main", page + 1, 2, "e").accepted);
}

// A sink over the shell's page bookkeeping that delivers at once, recording each page's items.
class PageSink : public ChannelSink {
public:
    PageChannels pages;

    bool push_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel,
                      std::string json_message) override {
        const bool accepted = pages.push(window, page_load, channel, json_message).accepted;
        deliver(window);
        return accepted;
    }
    void end_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel) override {
        (void)pages.end(window, page_load, channel);
        deliver(window);
    }
    std::vector<std::string> delivered() {
        std::lock_guard lock(mu_);
        return delivered_;
    }

private:
    void deliver(const std::string& window) {
        std::lock_guard lock(mu_);
        for (std::string& item : pages.take(window))
            delivered_.push_back(std::move(item));
    }
    std::mutex mu_;
    std::vector<std::string> delivered_;
};

TEST(PageReload, OnlyTheNewPagesChannelGetsTheWatchersQuotesAndTheOldStreamsEnd) {
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    auto sink = std::make_shared<PageSink>();
    auto store = open_startup_storage(dir.path());
    ASSERT_TRUE(store) << store.error();
    auto state = AppState::with_sqlite(runtime.executor(), std::move(*store));
    platform.states().manage(state);
    Dispatcher dispatcher(platform.view(), sink, runtime.executor());
    register_core_commands(dispatcher);
    const auto call = [&](const char* command, const std::string& args, std::uint64_t page) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        CommandCall c{command, *json::parse(args), "main", dispatchtest::Pending::completion(pending)};
        c.page_load = page;
        dispatcher.dispatch_or_reject(std::move(c));
        return pending->wait();
    };

    sink->pages.view_opened("main");
    const std::uint64_t old_page = sink->pages.page_loaded("main");
    // The old page: the sync bus on its channel 1, a watchlist's quotes on its channel 2.
    ASSERT_TRUE(call("subscribe_sync_bus", R"({"windowId":"main","onEvent":"__CHANNEL__:1"})", old_page).ok);
    ASSERT_TRUE(call("set_watchlist_viewport", R"({"watcherId":"main:list","symbolIds":["US:NASDAQ:AAPL"]})",
                     old_page)
                    .ok);
    ASSERT_TRUE(call("subscribe_watchlist_quotes", R"({"watcherId":"main:other","onQuote":"__CHANNEL__:2"})",
                     old_page)
                    .ok);

    // The page reloads; its watchlist takes channel 1 this time.
    const std::uint64_t new_page = sink->pages.page_loaded("main");
    ASSERT_TRUE(
        call("subscribe_watchlist_quotes", R"({"watcherId":"main:list","onQuote":"__CHANNEL__:1"})", new_page)
            .ok);

    kx_model::QuoteSnapshot quote;
    quote.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    quote.last = 180;
    state->sync_bus->publish(kx_model::SyncBusEvent::CrosshairMoved{
        "kx-win-1", "p1", kx_model::LinkGroup::Red, std::nullopt, false, 1});
    state->hub->quote_bus().send(quote);
    ASSERT_TRUE(eventually([&] { return !sink->delivered().empty(); }));
    // The old page's sync-bus stream found its channel refused and ended, taking its entry along.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(state->sync_bus_subs_mu);
        return state->sync_bus_subs.empty();
    }));
    EXPECT_EQ(sink->delivered(), (std::vector<std::string>{message(1, 0, json::to_text(quote))}));
}

} // namespace
} // namespace nuvor_desktop::page_channels_test
