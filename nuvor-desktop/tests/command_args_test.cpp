// Argument records: the reader's order and rejections, the ownership check they feed, and the
// records of every command the core registers.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/symbol.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop {
namespace {

namespace json = kx_model::json;
namespace rt = kx_datahub::rt;

struct Needed {
    int n = 0;
};

struct ProbeArgs {
    std::shared_ptr<Needed> needed;
    std::string symbol;
    std::optional<kx_model::Timeframe> timeframe;
    std::optional<std::string> session;
};

struct SessionOnly {
    std::optional<std::string> session;
};

} // namespace

template <>
inline constexpr auto args_table<ProbeArgs> =
    std::tuple{needs("state", &ProbeArgs::needed), arg("symbol", &ProbeArgs::symbol),
               opt("timeframe", &ProbeArgs::timeframe), session_key("sessionKey", &ProbeArgs::session)};

template <>
inline constexpr auto args_table<SessionOnly> = std::tuple{session_key("sessionKey", &SessionOnly::session)};

namespace {

IpcReply dispatch(Dispatcher& d, std::string command, json::Value args, std::string window) {
    std::optional<IpcReply> reply;
    d.dispatch_or_reject(
        CommandCall{std::move(command), std::move(args), std::move(window), [&](IpcReply r) { reply = r; }});
    return reply.value_or(IpcReply{false, false, "no reply"});
}

class Records : public ::testing::Test {
protected:
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    rt::Runtime runtime{{2, 1}};
    Dispatcher d{states, nullptr, runtime.executor()};

    void SetUp() override {
        d.add_sync<ProbeArgs>("plan_sessions", [](Invocation&, ProbeArgs a) -> Outcome<IpcReply> {
            return json_reply(fmt::format("{}|{}|{}|{}", a.needed->n, a.symbol,
                                          a.timeframe ? a.timeframe->as_str() : "-",
                                          a.session.value_or("-")));
        });
    }
    IpcReply call(const char* args, const char* window = "main") {
        return dispatch(d, "plan_sessions", *json::parse(args), window);
    }
};

TEST_F(Records, ReadInTableOrderWithTheConventionalRejections) {
    // The registered value first: with it missing, nothing else is looked at.
    EXPECT_EQ(call(R"({"symbol":5})"), IpcReply::reject(state_not_managed_message("plan_sessions", "state")));
    states->manage(std::make_shared<Needed>(Needed{7}));
    struct Case {
        const char* args;
        IpcReply expected;
    };
    const Case cases[] = {
        {R"({"symbol":"x"})", IpcReply::json(R"("7|x|-|-")")},
        {R"({"symbol":"x","timeframe":null,"sessionKey":null})", IpcReply::json(R"("7|x|-|-")")},
        {R"({"symbol":"x","timeframe":"5m","sessionKey":"main:p1"})", IpcReply::json(R"("7|x|5m|main:p1")")},
        {R"({"timeframe":"5m"})", IpcReply::reject(missing_key_message("plan_sessions", "symbol"))},
        // The first failure in table order wins: symbol before timeframe.
        {R"({"symbol":1,"timeframe":"7q"})",
         IpcReply::reject(invalid_args_message("plan_sessions", "symbol",
                                               "invalid type: integer `1`, expected a string"))},
        {R"({"symbol":"x","timeframe":"7q","sessionKey":3})",
         IpcReply::reject(invalid_args_message("plan_sessions", "timeframe",
                                               kx_model::Timeframe::from_str("7q").error().message()))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.args), c.expected) << c.args;
    std::optional<IpcReply> raw;
    d.dispatch_or_reject(CommandCall{"plan_sessions", RawBody{"\x01"}, "main", [&](IpcReply r) { raw = r; }});
    EXPECT_EQ(raw, IpcReply::reject(bytes_payload_message("plan_sessions", "symbol")));
}

// A pane's session key is its window's label, ":" and the pane id; the default "main-pane" (any
// key without ":") is the main window's. Another window's key is refused before anything runs.
TEST_F(Records, SessionKeysActOnlyForTheirWindow) {
    states->manage(std::make_shared<Needed>(Needed{1}));
    struct Case {
        const char* key;
        const char* window;
        bool runs;
    };
    const Case cases[] = {
        {"main:pane-1", "main", true},
        {"main-pane", "main", true},
        {"main", "main", true},
        {"kx-win-2:p1", "kx-win-2", true},
        {"kx-win-2:p1:cmp:US:NASDAQ:AAPL", "kx-win-2", true},
        {"kx-win-2", "kx-win-2", true},
        {"kx-win-2:p1", "main", false},
        {"main:pane-1", "kx-win-2", false},
        {"main-pane", "kx-win-2", false},
        {"kx-win-20:p1", "kx-win-2", false},
        {"kx-win-2x:p1", "kx-win-2", false},
    };
    for (const auto& c : cases) {
        const auto reply =
            call(fmt::format(R"({{"symbol":"x","sessionKey":"{}"}})", c.key).c_str(), c.window);
        EXPECT_EQ(reply.ok, c.runs) << c.key << " from " << c.window << ": " << reply.body;
        const std::string refusal =
            fmt::format("window {} may not act for {} in command plan_sessions", c.window, c.key);
        EXPECT_EQ(reply.ok ? IpcReply{} : reply, c.runs ? IpcReply{} : IpcReply::reject(refusal)) << c.key;
    }
    // The refusal comes before the record is read: a missing symbol is not reported.
    EXPECT_EQ(call(R"({"sessionKey":"main:p"})", "kx-win-3"),
              IpcReply::reject("window kx-win-3 may not act for main:p in command plan_sessions"));
}

// A handler of a record cannot read a key outside it: such a key would escape the ownership
// check. The call is answered with the fault, on either kind of command.
TEST_F(Records, AKeyOutsideTheRecordIsAFault) {
    d.add_sync<SessionOnly>("close_chart_session", [](Invocation& inv, SessionOnly) -> Outcome<IpcReply> {
        auto sneaked = inv.arg<std::string>("subKey");
        return json_reply(sneaked.value_or("read"));
    });
    d.add_async<SessionOnly>("compute_chart_indicators",
                             [](std::shared_ptr<Invocation> inv, SessionOnly) -> rt::Task<Outcome<IpcReply>> {
                                 auto sneaked = inv->opt_arg<std::string>("windowId");
                                 co_return json_reply(std::string("read"));
                             });
    const auto args = *json::parse(R"({"sessionKey":"main:p","subKey":"kx-win-2:p","windowId":"x"})");
    EXPECT_EQ(dispatch(d, "close_chart_session", args, "main"),
              IpcReply::reject("command close_chart_session reads key subKey outside its argument record"));
    std::mutex mu;
    std::condition_variable cv;
    std::optional<IpcReply> reply;
    d.dispatch_or_reject(CommandCall{"compute_chart_indicators", args, "main", [&](IpcReply r) {
                                         std::lock_guard lock(mu);
                                         reply = r;
                                         cv.notify_all();
                                     }});
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testkit::kPatience, [&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, IpcReply::reject(
                          "command compute_chart_indicators reads key windowId outside its argument record"));
}

// Every command the core registers with arguments reads them through a record whose keys are
// exactly its row's, and every key that names a window, a watcher, a subscription or a chart
// session is one the ownership check reads.
TEST(CoreRecords, EveryRegisteredCommandReadsItsRowThroughARecord) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    const std::set<std::string_view> window_names = {"windowId", "sourceWindowId"};
    const std::set<std::string_view> owned_names = {"watcherId", "subKey"};
    std::size_t registered = 0;
    for (const CommandSpec& spec : command_table()) {
        if (!d.has_handler(spec.name))
            continue;
        ++registered;
        const auto keys = d.record_keys(spec.name);
        if (spec.keys.empty()) {
            EXPECT_TRUE(!keys || keys->empty()) << spec.name;
            continue;
        }
        ASSERT_TRUE(keys) << spec.name << " reads its arguments without a record";
        ASSERT_EQ(keys->size(), spec.keys.size()) << spec.name;
        for (std::size_t i = 0; i < keys->size(); ++i) {
            const ArgKey& k = (*keys)[i];
            EXPECT_EQ(k.key, spec.keys[i]) << spec.name;
            if (window_names.contains(k.key))
                EXPECT_EQ(k.owner, Owner::Window) << spec.name << " " << k.key;
            else if (owned_names.contains(k.key))
                EXPECT_EQ(k.owner, Owner::Prefixed) << spec.name << " " << k.key;
            else if (k.key == "sessionKey")
                EXPECT_EQ(k.owner, Owner::Session) << spec.name << " " << k.key;
            else
                EXPECT_EQ(k.owner, Owner::None) << spec.name << " " << k.key;
        }
    }
    EXPECT_GE(registered, 19u);
}

} // namespace
} // namespace nuvor_desktop
