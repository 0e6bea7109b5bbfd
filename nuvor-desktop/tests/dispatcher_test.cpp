// The command table and the dispatcher's argument, state and rejection conventions.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_model/symbol.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop {
namespace {

namespace json = kx_model::json;

// Every command: name | argument keys ("raw" for a raw body) | reads | kind | reply | served by.
constexpr const char* kExpected[] = {
    "add_market_api | market,endpointUrl,apiKey,providerHint | app,AppState | async | json | 8",
    "get_core_runtime_stats |  | AppState | sync | json | 9",
    "startup_storage_error |  | StartupStorage | sync | json | 9",
    "close_chart_session | sessionKey | AppState | sync | json | 11",
    "compute_chart_indicators | sessionKey,specs | AppState | async | raw | 11",
    "evaluate_drawing_prices_cmd | drawing,targetIndex,anchorIndices,adjRatio |  | sync | json | 11",
    "fetch_bars_adjusted_cached | symbolId,timeframe,limit,adjustment,sessionKey | AppState | async | raw | "
    "11",
    "fetch_bars_binary | "
    "symbolId,timeframe,limit,adjustment,forceRefresh,sessionKey,progressive,regularHours,background | "
    "AppState | async | raw | 11",
    "fetch_earlier_bars_binary | symbolId,timeframe,limit,adjustment,sessionKey,background | AppState | "
    "async | raw | 11",
    "fetch_earlier_chart_page | "
    "symbolId,timeframe,limit,adjustment,sessionKey,background,lookahead,acceptCompression | AppState | "
    "async | raw | 11",
    "fetch_last_bar_meta | sessionKey,symbolId,timeframe | AppState | sync | json | 11",
    "fetch_plan_chart_bars | symbolId,timeframe,adjustment,sessionKey,filter | AppState | async | raw | 11",
    "get_adjustment_scale | symbolId,timeframe,adjustment,sessionKey,asOfUtcMs | AppState | async | json | "
    "11",
    "indicator_warmup_bars | specs | AppState | sync | json | 11",
    "list_indicators |  | AppState | sync | json | 11",
    "snapshot_session_bars | sessionKey | AppState | sync | raw | 11",
    "close_detached_window | label | app | sync | json | 13",
    "fetch_quote_round | symbols | AppState | async | json | 13",
    "focus_window | label | app | sync | json | 13",
    "list_open_windows |  | app | sync | json | 13",
    "open_detached_window | symbolId,timeframe,linkGroup,adjustment,scaleMode,regularHours,magnetMode | "
    "app,AppState | async | json | 13",
    "publish_crosshair_sync | sourceWindowId,sourcePaneId,linkGroup,utcMs,visible | AppState | sync | json | "
    "13",
    "publish_drawing_preview | sourceWindowId,sourcePaneId,drawing | AppState | sync | json | 13",
    "publish_drawing_preview_cleared | sourceWindowId,sourcePaneId,symbolId,drawingId | AppState | sync | "
    "json | 13",
    "publish_link_group_sync | sourceWindowId,sourcePaneId,linkGroup,symbolId,timeframe | AppState | sync | "
    "json | 13",
    "publish_viewport_sync | sourceWindowId,sourcePaneId,linkGroup,centerUtcMs | AppState | sync | json | 13",
    "quote_issues | symbols | AppState | sync | json | 13",
    "set_watchlist_viewport | watcherId,symbolIds | AppState | async | json | 13",
    "set_window_title | label,title | app | sync | json | 13",
    "subscribe_live_bars | subKey,symbolId,timeframe,adjustment,onEvent | AppState | async | json | 13",
    "subscribe_live_chart_stream | subKey,symbolId,timeframe,adjustment,onEvent,onStatus | AppState | async "
    "| json | 13",
    "subscribe_sync_bus | windowId,onEvent | AppState | async | json | 13",
    "subscribe_watchlist_quotes | watcherId,onQuote | AppState | async | json | 13",
    "unsubscribe_live_bars | subKey,subId | AppState | sync | json | 13",
    "unsubscribe_sync_bus | windowId,subId | AppState | sync | json | 13",
    "unsubscribe_watchlist_quotes | watcherId,subId | AppState | sync | json | 13",
    "bridge_listing | symbol | AppState | async | json | 17",
    "clear_symbol_drawings | symbolId,expectedRevisions,sourceWindowId | AppState | async | json | 17",
    "delete_drawing | drawingId,symbolId,expectedRevision,sourceWindowId | AppState | async | json | 17",
    "delete_drawing_template | kind,name | app,AppState | async | json | 17",
    "delete_indicator_template | id | AppState | async | json | 17",
    "delete_watchlist_group | groupId,sourceWindowId | AppState | async | json | 17",
    "delete_workspace_layout | layoutId | AppState | async | json | 17",
    "forget_saved_endpoint | providerId,endpointUrl | AppState | sync | json | 17",
    "get_network_proxy |  | store | sync | json | 17",
    "list_drawing_templates |  | AppState | async | json | 17",
    "list_drawings | symbolId | AppState | async | json | 17",
    "list_indicator_templates |  | AppState | async | json | 17",
    "list_provider_statuses |  | AppState | async | json | 17",
    "list_symbols | query,market,providerId | AppState | async | json | 17",
    "list_watchlist_groups |  | AppState | async | json | 17",
    "list_workspace_layouts |  | AppState | async | json | 17",
    "load_drawing_image | assetKey | AppState | async | raw | 17",
    "prefer_chart_source | market,providerId | app,AppState | sync | json | 17",
    "rename_watchlist_group | groupId,name,sourceWindowId | AppState | async | json | 17",
    "reorder_drawings | symbolId,orderedIds,sourceWindowId | AppState | async | json | 17",
    "reorder_watchlist_groups | orderedIds,sourceWindowId | AppState | async | json | 17",
    "save_drawing_image | raw | AppState | async | json | 17",
    "save_drawing_template | kind,name,payloadJson | app,AppState | async | json | 17",
    "save_indicator_template | id,name,payloadJson | AppState | async | json | 17",
    "save_watchlist_group | group,sourceWindowId | AppState | async | json | 17",
    "save_workspace_layout | layout | AppState | async | json | 17",
    "search_local_symbols | query,market | AppState | async | json | 17",
    "set_active_workspace_layout | layoutId | AppState | async | json | 17",
    "set_network_proxy | proxyUrl | app,AppState,store | sync | json | 17",
    "set_watchlist_group_symbols | groupId,symbols,sourceWindowId | AppState | async | json | 17",
    "update_provider_config | providerId,enabled,apiKey,clearApiKey,endpointUrl | app,AppState | async | "
    "json | 17",
    "upsert_drawing | drawing,expectedRevision,restore,sourceWindowId | AppState | async | json | 17",
    "upsert_drawings_batch | drawings,sourceWindowId | AppState | async | json | 17",
    "verify_symbol_source | symbol | AppState | async | json | 17",
    "delete_journal_entry | id | app,PlanMonitor | async | json | 20",
    "delete_trade_plan | id,revision | app,PlanMonitor | async | json | 20",
    "get_plan_account_profile |  | PlanMonitor | async | json | 20",
    "list_journal_entries | limit | PlanMonitor | async | json | 20",
    "list_plan_signals | before | PlanMonitor | async | json | 20",
    "list_trade_plans |  | PlanMonitor | async | json | 20",
    "plan_run_log | id | PlanMonitor | async | json | 20",
    "plan_sessions | symbol,timeframe | AppState | sync | json | 20",
    "save_plan_account_profile | profile | app,PlanMonitor | async | json | 20",
    "save_trade_plan | plan,expectedRevision,restart | app,PlanMonitor | async | json | 20",
    "take_plan_focus |  | window,PendingPlanFocus | sync | json | 20",
    "test_plan_notification |  | app | async | json | 20",
    "upsert_journal_entry | entry | app,PlanMonitor | async | json | 20",
    "check_for_updates |  | app | async | json | 21",
    "delete_custom_indicator | id | app,store | async | json | 21",
    "delete_notification_channel | id | PlanMonitor | async | json | 21",
    "export_workspace_backup | includeSnapshots | store | async | json | 21",
    "fetch_bridge_studies | symbol,timeframe | store | async | json | 21",
    "get_app_version |  | app | sync | json | 21",
    "import_workspace_backup | payload | app,store,PlanMonitor | async | json | 21",
    "list_custom_indicators |  | store | async | json | 21",
    "list_notification_channels |  | PlanMonitor | async | json | 21",
    "reveal_saved_file | path | app,SavedDownloadsRegistry | sync | json | 21",
    "save_base64_download | filename,base64Data | app,SavedDownloadsRegistry | async | json | 21",
    "save_custom_indicator | record | app,store | async | json | 21",
    "save_notification_channel | channel | PlanMonitor | async | json | 21",
    "save_text_download | filename,contents | app,SavedDownloadsRegistry | async | json | 21",
    "test_notification_channel | channel |  | async | json | 21",
    "validate_custom_indicator | source |  | sync | json | 21",
};

// Writes a table row in the form of kExpected, so that a mismatch shows as two readable lines.
std::string describe(const CommandSpec& c) {
    std::string keys;
    // A raw body takes the place of the key list. If such a row also had keys, they would be added
    // after "raw" and the comparison would fail.
    if (c.raw_body) {
        keys = "raw";
    }
    for (auto k : c.keys) {
        keys += keys.empty() ? "" : ",";
        keys += k;
    }
    // The order here decides how the reads are written, and normalise() holds the same order. The
    // two lists have to be changed together.
    static constexpr std::pair<Reads, const char*> names[] = {
        {kApp, "app"},
        {kWindow, "window"},
        {kAppState, "AppState"},
        {kStartupStorage, "StartupStorage"},
        {kStore, "store"},
        {kPlanMonitor, "PlanMonitor"},
        {kSavedDownloads, "SavedDownloadsRegistry"},
        {kPendingPlanFocus, "PendingPlanFocus"},
    };
    std::string reads;
    // The reads are a set of bits, and each bit found adds its name. A new bit needs an entry in
    // this list, or it will not show in the row's text.
    for (const auto& [bit, name] : names) {
        if (c.reads & bit) {
            reads += reads.empty() ? "" : ",";
            reads += name;
        }
    }
    return fmt::format("{} | {} | {} | {} | {} | {}", c.name, keys, reads,
                       c.kind == Kind::Sync ? "sync" : "async", c.reply == ReplyForm::Raw ? "raw" : "json",
                       c.served_by);
}

// The expected row with its reads sorted like describe() writes them.
std::string normalise(std::string row) {
    // Must stay in step with the names in describe(). It lets a row of kExpected list its reads in
    // any order.
    static constexpr const char* order[] = {"app",
                                            "window",
                                            "AppState",
                                            "StartupStorage",
                                            "store",
                                            "PlanMonitor",
                                            "SavedDownloadsRegistry",
                                            "PendingPlanFocus"};
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each separator is three characters, hence p + 3. An empty column keeps its place: in
    // "list_indicators |  | AppState" the next separator begins right at start, which gives an
    // empty part.
    for (std::size_t p; (p = row.find(" | ", start)) != std::string::npos; start = p + 3)
        parts.push_back(row.substr(start, p - start));
    // The last column has no separator after it. The formatting below counts on six parts in all.
    parts.push_back(row.substr(start));
    std::set<std::string> reads;
    // Splits the third column at its commas. For "app,AppState,store" the pieces end at 3, 12 and
    // 18, and s then becomes 19, past the size of 18, which ends the loop.
    for (std::size_t s = 0; s <= parts[2].size();) {
        // Without a further comma find() gives npos, which min() cuts down to the end of the text.
        const std::size_t e = std::min(parts[2].find(',', s), parts[2].size());
        // Skips empty pieces, so a command that reads nothing ends up with an empty set and not
        // with an empty name.
        if (e > s)
            reads.insert(parts[2].substr(s, e - s));
        s = e + 1;
    }
    std::string sorted;
    // Walks the fixed order rather than the set, whose own order is alphabetical. A name missing
    // from the order is dropped, so a misspelt read in kExpected shows up as a mismatch.
    for (const char* r : order) {
        if (reads.contains(r)) {
            sorted += sorted.empty() ? "" : ",";
            sorted += r;
        }
    }
    return fmt::format("{} | {} | {} | {} | {} | {}", parts[0], parts[1], sorted, parts[3], parts[4],
                       parts[5]);
}

TEST(CommandTable, EveryRowAsSpecified) {
    const auto table = command_table();
    // Has to stop the test on a difference, because the loop uses the same index for both lists.
    ASSERT_EQ(table.size(), std::size(kExpected));
    // The number is written out as well, so a row added to both lists or taken from both still has
    // to be accounted for here.
    ASSERT_EQ(table.size(), 99u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(describe(table[i]), normalise(kExpected[i])) << "row " << i;
        // insert() reports false for a name that is already there, which catches a command listed
        // twice.
        EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
        // Both limits are met exactly: focus_window has 12 characters and
        // publish_drawing_preview_cleared has 31. A command outside them needs the limits changed
        // here.
        EXPECT_GE(table[i].name.size(), 12u);
        EXPECT_LE(table[i].name.size(), 31u);
        // Compares addresses, not contents: the lookup must return the very row that
        // command_table() shows, not a copy of it.
        EXPECT_EQ(find_command(table[i].name), &table[i]);
    }
}

TEST(CommandTable, LookupIsExact) {
    // Near misses of real names: an empty text, a prefix of 12 characters, a real name with an
    // ending that makes it 32 long, other capitals, one letter short, and a trailing space. Each
    // has to give a null pointer, not the closest row.
    for (const char* name :
         {"", "close_detach", "subscribe_live_chart_stream_xxxx", "GET_CORE_RUNTIME_STATS",
          "Startup_storage_error", "startup_storage_erro", "startup_storage_error ", "plugin:event|listen"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
}

namespace rt = kx_datahub::rt;

// Replies as they arrive, from any thread.
struct Captured {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<IpcReply> replies;
    // The resolver points back at this object, so a Captured has to live until the reply of its
    // call has come.
    Resolver resolver() {
        return [this](IpcReply r) {
            std::lock_guard lock(mu);
            replies.push_back(std::move(r));
            // Notifying while the lock is held means that a waiter cannot return, and let its
            // Captured go, before notify_all() is done.
            cv.notify_all();
        };
    }
    // The replies once `n` have arrived (or after 10 s, whatever came).
    std::vector<IpcReply> wait(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return replies.size() >= n; });
        // A copy, so the caller can look at it without the lock. After a timeout it may hold fewer
        // than n replies, which is why the tests check the size first.
        return replies;
    }
};

// Keeps what is sent to a page's channels as text: a message to channel 42 of kx-win-2 reads
// "kx-win-2#42:" followed by the message, and its closing reads "kx-win-2#42:end". The number
// between window and channel is left out of the log.
class NullSink : public ChannelSink {
public:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
    // Reports each message as taken, so a sender sees no failure from this sink.
    bool push_channel(const std::string& w, std::uint64_t, std::uint32_t c, std::string m) override {
        add(fmt::format("{}#{}:{}", w, c, m));
        return true;
    }
    void end_channel(const std::string& w, std::uint64_t, std::uint32_t c) override {
        add(fmt::format("{}#{}:end", w, c));
    }
    // Works like Captured::wait(): it returns a copy once n lines are there, or what has come when
    // the patience runs out.
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return log.size() >= n; });
        return log;
    }

private:
    // Messages and endings share one list, which keeps their order relative to each other.
    void add(std::string line) {
        std::lock_guard lock(mu);
        log.push_back(std::move(line));
        cv.notify_all();
    }
};

// For calls from main. The arguments have to be valid JSON, since the parse result is dereferenced
// directly.
CommandCall json_call(std::string name, std::string args, Captured& cap) {
    return CommandCall{std::move(name), *json::parse(args), "main", cap.resolver()};
}

class DispatcherTest : public ::testing::Test {
protected:
    // The order of these members matters: the dispatcher is built from the registry, the sink and
    // the runtime's executor, so they are declared before it and are destroyed after it.
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    rt::Runtime runtime{{2, 1}};
    Dispatcher d{states, sink, runtime.executor()};
    Captured cap;

    // For tests that make one call through cap. It waits for the reply, so it serves asynchronous
    // commands too, and without a reply it returns an empty one instead of reading from an empty
    // list.
    IpcReply only_reply() {
        const auto replies = cap.wait(1);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? IpcReply{} : replies.back();
    }
};

TEST_F(DispatcherTest, UnknownAndUnregisteredCommandsAreNotFound) {
    // An empty name, wrong capitals, a command of the table that has no handler here, and a name
    // not in the table: all four get the same text.
    for (const char* name : {"", "Fetch_bars_binary", "fetch_bars_binary", "no_such_command_"}) {
        Captured c;
        CommandCall call{name, json::Value(json::Object{}), "main", c.resolver()};
        // dispatch() returns false and leaves the call unanswered and intact, so the same call can
        // be moved on to dispatch_or_reject(), which sends the rejection. The single reply checked
        // below shows that only one of the two answered.
        EXPECT_FALSE(d.dispatch(call));
        d.dispatch_or_reject(std::move(call));
        ASSERT_EQ(c.replies.size(), 1u);
        EXPECT_EQ(c.replies[0], IpcReply::reject(fmt::format("Command {} not found", name)));
    }
    // The empty name leaves two spaces in the text. The body is a JSON string, so its quotes
    // belong to it.
    EXPECT_EQ(IpcReply::reject("Command  not found").body, "\"Command  not found\"");
}

TEST_F(DispatcherTest, HandlersOnlyForTableCommandsOfTheirKind) {
    // This name is not in the table. The failure comes at registration and not at the first call.
    EXPECT_THROW(d.add_sync("echo_anything_please", [](Invocation&) { return IpcReply::json("null"); }),
                 std::logic_error);
    // The table has this command as asynchronous, so a synchronous handler is refused; the case
    // after it is the other way round.
    EXPECT_THROW(d.add_sync("fetch_bars_binary", [](Invocation&) { return IpcReply::json("null"); }),
                 std::logic_error);
    EXPECT_THROW(d.add_async("plan_sessions",
                             [](std::shared_ptr<Invocation>) -> rt::Task<Outcome<IpcReply>> {
                                 co_return IpcReply::json("null");
                             }),
                 std::logic_error);
}

TEST_F(DispatcherTest, ArgumentRejectionTexts) {
    // The handlers pass argument errors on unchanged, so the texts compared below are those made
    // by the invocation itself. One asynchronous and two synchronous commands show that the
    // wording does not depend on the kind.
    d.add_async("fetch_bars_binary", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        auto symbol = inv->arg<kx_model::SymbolId>("symbolId");
        if (!symbol)
            co_return tl::unexpected(symbol.error());
        co_return IpcReply::bytes("KXB1");
    });
    d.add_sync("plan_sessions", [](Invocation& inv) -> Outcome<IpcReply> {
        auto symbol = inv.arg<kx_model::SymbolId>("symbol");
        if (!symbol)
            return tl::unexpected(symbol.error());
        // Replies with the canonical form, which shows how the symbol was read and not just that
        // it was accepted.
        return json_reply(symbol->canonical());
    });
    d.add_sync("unsubscribe_watchlist_quotes", [](Invocation& inv) -> Outcome<IpcReply> {
        auto watcher = inv.arg<std::string>("watcherId");
        if (!watcher)
            return tl::unexpected(watcher.error());
        // opt_arg() has two layers: an error for a value of the wrong kind, and an empty option
        // when the key is absent or null. Both of the latter end as 0 here, while -1 is still an
        // error.
        auto id = inv.opt_arg<std::uint64_t>("subId");
        if (!id)
            return tl::unexpected(id.error());
        return json_reply(id->value_or(0));
    });

    struct Case {
        const char* command;
        const char* args;
        IpcReply expected;
    };
    // A missing key and a null value have different texts. Of the symbol's parts the market is
    // taken as it stands, so " US " is refused, whereas exchange and code are trimmed and put in
    // capitals: "US: arca :spy " becomes US:ARCA:SPY.
    const Case cases[] = {
        {"fetch_bars_binary", R"({"timeframe":"1d"})",
         IpcReply::reject("command fetch_bars_binary missing required key symbolId")},
        {"fetch_bars_binary", R"({"symbolId":"US:ARCA:SPY"})", IpcReply::bytes("KXB1")},
        {"plan_sessions", R"({"symbol":5})",
         IpcReply::reject(
             "invalid args `symbol` for command `plan_sessions`: invalid type: integer `5`, expected a "
             "string")},
        {"plan_sessions", R"({"symbol":"US:SPY"})",
         IpcReply::reject(
             "invalid args `symbol` for command `plan_sessions`: invalid canonical SymbolId 'US:SPY', "
             "expected MARKET:EXCHANGE:CODE")},
        {"plan_sessions", R"({"symbol":"EU:X:Y"})",
         IpcReply::reject("invalid args `symbol` for command `plan_sessions`: unsupported market 'EU'")},
        {"plan_sessions", R"({"symbol":null})",
         IpcReply::reject(
             "invalid args `symbol` for command `plan_sessions`: invalid type: null, expected a string")},
        {"plan_sessions", R"({"symbol":" US :arca:spy"})",
         IpcReply::reject("invalid args `symbol` for command `plan_sessions`: unsupported market ' US '")},
        {"plan_sessions", R"({"symbol":"US: arca :spy "})", IpcReply::json("\"US:ARCA:SPY\"")},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"main:list"})", IpcReply::json("0")},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"main:list","subId":null})", IpcReply::json("0")},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"main:list","subId":7})", IpcReply::json("7")},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"main:list","subId":-1})",
         IpcReply::reject(
             "invalid args `subId` for command `unsubscribe_watchlist_quotes`: invalid value: integer "
             "`-1`, expected u64")},
    };
    for (const auto& c : cases) {
        // A fresh Captured for each case, so that replies[0] belongs to this call. Waiting covers
        // both the asynchronous command and the synchronous ones.
        Captured cc;
        d.dispatch_or_reject(CommandCall{c.command, *json::parse(c.args), "main", cc.resolver()});
        const auto replies = cc.wait(1);
        ASSERT_EQ(replies.size(), 1u) << c.args;
        EXPECT_EQ(replies[0], c.expected) << c.command << " " << c.args << " -> " << replies[0].body;
    }
}

TEST_F(DispatcherTest, BytesPayloadWhereKeysAreExpected) {
    d.add_sync("plan_sessions", [](Invocation& inv) -> Outcome<IpcReply> {
        auto symbol = inv.arg<std::string>("symbol");
        if (!symbol)
            return tl::unexpected(symbol.error());
        return IpcReply::json("null");
    });
    // A bytes payload has no keys at all, so arg() fails with a text of its own instead of the one
    // for a missing key.
    d.dispatch_or_reject(CommandCall{"plan_sessions", RawBody{"\x01\x02"}, "main", cap.resolver()});
    EXPECT_EQ(only_reply(),
              IpcReply::reject(
                  "command plan_sessions expected a value for key symbol but the IPC call used a bytes "
                  "payload"));
}

TEST_F(DispatcherTest, RawBodyAndHeadersReachTheHandler) {
    d.add_async("save_drawing_image", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        // The pointer is null when the call brought no bytes, which the handler turns into a
        // rejection.
        const RawBody* body = inv->raw_body();
        if (body == nullptr)
            co_return rejection("no body");
        // Puts the header and the number of bytes into one text, so a single comparison covers
        // both.
        co_return IpcReply::json(
            json::to_text(*inv->header("x-asset-key") + ":" + std::to_string(body->bytes.size())));
    });
    // The length is given because the first byte is zero; taken as a C string the body would be
    // empty. The 3 in the expected reply shows that no byte was lost.
    d.dispatch_or_reject(CommandCall{"save_drawing_image",
                                     RawBody{std::string("\0\xff\x10", 3)},
                                     "main",
                                     cap.resolver(),
                                     {{"x-asset-key", "k1"}, {"x-mime-type", "image/png"}}});
    EXPECT_EQ(only_reply(), IpcReply::json("\"k1:3\""));
}

// A state type of the test's own. States are registered and asked for by type, so it cannot meet
// one of the program's.
struct MonitorLike {
    int n = 0;
};

TEST_F(DispatcherTest, MissingStateAndFirstFailureWins) {
    d.add_sync("plan_sessions", [](Invocation& inv) -> Outcome<IpcReply> {
        // State first, then arguments: the state failure is reported.
        auto st = inv.state<MonitorLike>("state");
        if (!st)
            return tl::unexpected(st.error());
        auto symbol = inv.arg<std::string>("symbol");
        if (!symbol)
            return tl::unexpected(symbol.error());
        return json_reply((*st)->n);
    });
    // The empty arguments lack "symbol" as well, so both checks would fail and the reply shows
    // which one came first.
    d.dispatch_or_reject(json_call("plan_sessions", "{}", cap));
    EXPECT_EQ(
        only_reply(),
        IpcReply::reject("state not managed for field `state` on command `plan_sessions`. Register the value "
                         "with the shell before using this command."));

    // manage() reports whether the value was taken. A second value of the same type is turned
    // down, and the reply of 4 rather than 9 confirms it.
    EXPECT_TRUE(states->manage(std::make_shared<MonitorLike>(MonitorLike{4})));
    EXPECT_FALSE(states->manage(std::make_shared<MonitorLike>(MonitorLike{9}))); // the first one stays
    // A new Captured, because cap already holds the reply of the first call.
    Captured c2;
    d.dispatch_or_reject(json_call("plan_sessions", R"({"symbol":"x"})", c2));
    ASSERT_EQ(c2.replies.size(), 1u); // a synchronous command answers before dispatch returns
    EXPECT_EQ(c2.replies[0], IpcReply::json("4"));
}

TEST_F(DispatcherTest, ChannelArgumentsAndAsyncReplies) {
    d.add_async("subscribe_sync_bus", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        // Turns the "__CHANNEL__:id" text of the argument into a channel to the calling window, or
        // into an error that names the argument.
        auto ch = inv->channel("onEvent");
        if (!ch)
            co_return tl::unexpected(ch.error());
        // The channel outlives the reply: the messages follow from another task.
        rt::spawn_detached(co_await boost::asio::this_coro::executor, [](Channel c) -> rt::Task<void> {
            // Closes the channel only when the message was taken, so the end follows the message
            // in the sink's log.
            if (c.send_json(R"({"type":"x"})"))
                c.close();
            co_return;
        }(*ch));
        co_return json_reply(std::uint64_t{ch->id()});
    });
    // Given its full size at once, since a Captured holds a mutex and cannot be moved by a growing
    // vector.
    std::vector<Captured> caps(2);
    d.dispatch_or_reject(CommandCall{"subscribe_sync_bus",
                                     *json::parse(R"({"windowId":"kx-win-2","onEvent":"__CHANNEL__:42"})"),
                                     "kx-win-2", caps[0].resolver()});
    d.dispatch_or_reject(CommandCall{"subscribe_sync_bus",
                                     *json::parse(R"({"windowId":"kx-win-2","onEvent":"__CHANNEL__:x"})"),
                                     "kx-win-2", caps[1].resolver()});
    ASSERT_EQ(caps[0].wait(1).size(), 1u);
    ASSERT_EQ(caps[1].wait(1).size(), 1u);
    EXPECT_EQ(caps[0].replies[0], IpcReply::json("42"));
    EXPECT_EQ(
        caps[1].replies[0],
        IpcReply::reject("invalid args `onEvent` for command `subscribe_sync_bus`: invalid channel value "
                         "`__CHANNEL__:x`, expected a string in the form `__CHANNEL__:id`"));
    // The whole log belongs to the first call: the message first, then the end. The second call
    // failed while its channel was being read and added nothing.
    EXPECT_EQ(sink->wait(2), (std::vector<std::string>{R"(kx-win-2#42:{"type":"x"})", "kx-win-2#42:end"}));
}

// Asynchronous commands run on the runtime's workers, never on the dispatching thread, and the
// dispatcher does not wait for them: a slow call does not hold up a later one.
TEST_F(DispatcherTest, AsyncCallsRunOnTheRuntimeConcurrently) {
    // Starts without permits, so the slow call stays suspended until the test adds one. The order
    // of events then does not hang on any sleep.
    auto gate = std::make_shared<rt::Semaphore>(0);
    d.add_async("list_symbols", [gate](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        auto query = inv->arg<std::string>("query");
        if (!query)
            co_return tl::unexpected(query.error());
        if (*query == "slow") {
            // Suspends the coroutine and does not block its worker, which stays free for the other
            // calls.
            auto permit = co_await gate->acquire();
        }
        co_return json_reply(*query);
    });
    d.add_async("list_drawings", [](std::shared_ptr<Invocation>) -> rt::Task<Outcome<IpcReply>> {
        // An exception that leaves a handler becomes a failed reply with the exception's text, as
        // the check below expects.
        throw std::runtime_error("store went away");
        // Not reached, but needed: without a co_ keyword the lambda would be an ordinary function
        // that throws when it is called, not a coroutine that fails while it runs.
        co_return IpcReply::json("null");
    });
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::vector<std::thread::id> threads;
    Captured replies;
    // Notes the replying thread before the reply is passed on, so once wait(3) has returned three
    // replies, their three thread ids are in the list.
    auto resolve = [&](IpcReply r) {
        {
            std::lock_guard lock(mu);
            threads.push_back(std::this_thread::get_id());
        }
        replies.resolver()(std::move(r));
    };
    // The slow call goes first on purpose. If the dispatcher waited for it, the next two would not
    // be sent and the gate below would not be opened.
    d.dispatch_or_reject(CommandCall{"list_symbols", *json::parse(R"({"query":"slow"})"), "main", resolve});
    d.dispatch_or_reject(CommandCall{"list_symbols", *json::parse(R"({"query":"fast"})"), "main", resolve});
    d.dispatch_or_reject(CommandCall{"list_drawings", *json::parse("{}"), "main", resolve});
    // The slow call still waits; the other two have answered, in either order.
    const auto first = replies.wait(2);
    ASSERT_EQ(first.size(), 2u);
    // Compared as sets, because the fast and the failing call may finish in either order.
    EXPECT_EQ(
        (std::set<std::pair<bool, std::string>>{{first[0].ok, first[0].body}, {first[1].ok, first[1].body}}),
        (std::set<std::pair<bool, std::string>>{{true, "\"fast\""}, {false, "\"store went away\""}}));
    // Lets the slow call go on. Its reply is then the third, which shows that it was held back
    // until now.
    gate->add_permits(1);
    const auto all = replies.wait(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], IpcReply::json("\"slow\""));
    // The resolver writes the list under this lock on the workers, so it is read under it as well.
    std::lock_guard lock(mu);
    for (const auto& t : threads)
        EXPECT_NE(t, caller);
}

// Records whose keys name windows, for the ownership check; the values stay raw JSON so that a
// mistyped name reaches the handler.
struct WindowKeyArgs {
    std::optional<json::Value> window_id;
    std::optional<json::Value> sub_id;
};
struct WatcherArgs {
    std::optional<json::Value> watcher_id;
    std::optional<json::Value> sub_id;
};
struct SubKeyArgs {
    std::optional<json::Value> sub_key;
    std::optional<json::Value> sub_id;
};
// Of these four fields the window alone is held to the caller by the table below; pane, symbol and
// drawing are plain optional values.
struct PreviewArgs {
    std::optional<json::Value> window;
    std::optional<json::Value> pane;
    std::optional<json::Value> symbol;
    std::optional<json::Value> drawing;
};
struct SessionArgs {
    std::optional<json::Value> session_key;
};

} // namespace

// A specialisation cannot stand inside the unnamed namespace, so that one is closed above and
// opened again below. window_id() asks for exactly the caller's label, while opt() puts no
// condition on its field.
template <>
inline constexpr auto args_table<WindowKeyArgs> =
    std::tuple{window_id("windowId", &WindowKeyArgs::window_id), opt("subId", &WindowKeyArgs::sub_id)};
// owned() is the wider rule: the caller's label by itself, or the label followed by ":" and a
// suffix.
template <>
inline constexpr auto args_table<WatcherArgs> =
    std::tuple{owned("watcherId", &WatcherArgs::watcher_id), opt("subId", &WatcherArgs::sub_id)};
template <>
inline constexpr auto args_table<SubKeyArgs> =
    std::tuple{owned("subKey", &SubKeyArgs::sub_key), opt("subId", &SubKeyArgs::sub_id)};
// The same exact rule as for the sync bus, under another key: the source window has to be the
// caller.
template <>
inline constexpr auto args_table<PreviewArgs> =
    std::tuple{window_id("sourceWindowId", &PreviewArgs::window), opt("sourcePaneId", &PreviewArgs::pane),
               opt("symbolId", &PreviewArgs::symbol), opt("drawingId", &PreviewArgs::drawing)};
template <>
inline constexpr auto args_table<SessionArgs> =
    std::tuple{session_key("sessionKey", &SessionArgs::session_key)};

namespace {

// A command that names a window, a watcher or a subscription key acts only for the calling
// window: its label, or its label followed by ":" where the name may carry a suffix.
TEST_F(DispatcherTest, CommandsActOnlyForTheCallingWindow) {
    // The second parameter is generic, so one handler serves all four argument records. Its fixed
    // reply shows that the call got past the ownership check.
    const auto ran = [](Invocation&, auto) -> Outcome<IpcReply> { return IpcReply::json("\"ran\""); };
    // The record given as template argument selects its args_table, and the dispatcher applies the
    // rules found there before the handler runs.
    d.add_sync<WindowKeyArgs>("unsubscribe_sync_bus", ran);
    d.add_sync<WatcherArgs>("unsubscribe_watchlist_quotes", ran);
    d.add_sync<SubKeyArgs>("unsubscribe_live_bars", ran);
    d.add_sync<PreviewArgs>("publish_drawing_preview_cleared", ran);
    struct Case {
        const char* command;
        const char* args;
        const char* window;
        bool runs;
    };
    // The colon matters: from kx-win-2 the name "kx-win-2:list" passes, but "kx-win-20:list" and
    // "kx-win-2x" merely begin with the same letters and are refused. For windowId even
    // "kx-win-2:p1" fails, since no suffix is allowed there.
    const Case cases[] = {
        {"unsubscribe_sync_bus", R"({"windowId":"kx-win-2","subId":1})", "kx-win-2", true},
        {"unsubscribe_sync_bus", R"({"windowId":"main","subId":1})", "kx-win-2", false},
        {"unsubscribe_sync_bus", R"({"windowId":"kx-win-2:p1","subId":1})", "kx-win-2", false},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"kx-win-2"})", "kx-win-2", true},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"kx-win-2:list"})", "kx-win-2", true},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"kx-win-20:list"})", "kx-win-2", false},
        {"unsubscribe_watchlist_quotes", R"({"watcherId":"kx-win-2x"})", "kx-win-2", false},
        {"unsubscribe_live_bars", R"({"subKey":"main:pane-1","subId":3})", "main", true},
        {"unsubscribe_live_bars", R"({"subKey":"main:pane-1","subId":3})", "kx-win-1", false},
        {"publish_drawing_preview_cleared", R"({"sourceWindowId":"main","sourcePaneId":"p"})", "kx-win-1",
         false},
        {"publish_drawing_preview_cleared", R"({"sourceWindowId":"kx-win-1","sourcePaneId":"p"})", "kx-win-1",
         true},
        // A missing or mistyped name is left to the handler's own argument checks.
        {"unsubscribe_sync_bus", R"({"windowId":5})", "main", true},
    };
    for (const auto& c : cases) {
        Captured cc;
        d.dispatch_or_reject(CommandCall{c.command, *json::parse(c.args), c.window, cc.resolver()});
        // The commands are synchronous, so the reply is there when dispatch returns and no wait is
        // needed.
        ASSERT_EQ(cc.replies.size(), 1u);
        // Only the outcome is compared; the reply's text goes into the failure message.
        EXPECT_EQ(cc.replies[0].ok, c.runs)
            << c.command << " " << c.args << " from " << c.window << ": " << cc.replies[0].body;
    }
}

TEST(ChannelText, Forms) {
    // An id is an unsigned 32-bit number, so both ends of the range, 0 and 4294967295, are
    // accepted.
    EXPECT_EQ(parse_channel_text("__CHANNEL__:0"), 0u);
    EXPECT_EQ(parse_channel_text("__CHANNEL__:4294967295"), 4294967295u);
    // One more than the highest id is refused and does not wrap round to 0. No digits, a sign, a
    // space before the number, a prefix in small letters and a bare number are refused as well.
    for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1", "__CHANNEL__: 1",
                            "__channel__:1", "1"}) {
        EXPECT_FALSE(parse_channel_text(bad)) << bad;
    }
}

} // namespace
} // namespace nuvor_desktop
