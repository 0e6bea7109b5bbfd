#include "kx_datahub/rt/co_try.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kx_datahub::rt {
namespace {

using Result = tl::expected<int, std::string>;

// A step that awaits, records that it ran, and fails when asked to.
Task<Result> step(std::vector<std::string>& log, std::string name, bool ok, int value) {
    co_await boost::asio::post(use_task);
    log.push_back(name);
    if (!ok)
        co_return tl::make_unexpected(name + " failed");
    co_return value;
}

Task<tl::expected<void, std::string>> check(std::vector<std::string>& log, bool ok) {
    auto r = co_await step(log, "check", ok, 0);
    if (!r)
        co_return tl::make_unexpected(r.error());
    co_return tl::expected<void, std::string>{};
}

// Three steps: the first failure is the result and no later step runs.
Task<Result> pipeline(std::vector<std::string>& log, bool a_ok, bool check_ok, bool b_ok) {
    KX_CO_TRY_ASSIGN(a, co_await step(log, "a", a_ok, 20));
    KX_CO_TRY(co_await check(log, check_ok));
    KX_CO_TRY_ASSIGN(b, co_await step(log, "b", b_ok, 22));
    co_return a + b;
}

TEST(CoTry, FirstFailureEndsTheCoroutine) {
    struct Case {
        bool a, check, b;
        Result result;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {true, true, true, 42, {"a", "check", "b"}},
        {false, true, true, tl::make_unexpected("a failed"), {"a"}},
        {true, false, true, tl::make_unexpected("check failed"), {"a", "check"}},
        {true, true, false, tl::make_unexpected("b failed"), {"a", "check", "b"}},
    };
    Runtime rt({.workers = 2});
    for (const Case& c : cases) {
        std::vector<std::string> log;
        EXPECT_EQ(block_on(rt, pipeline(log, c.a, c.check, c.b)), c.result);
        EXPECT_EQ(log, c.ran);
    }
}

TEST(CoTry, BindsMoveOnlyValuesAndConvertsTheError) {
    // The bound name refers to the value in place; the error converts to the coroutine's type.
    const auto make = [](bool ok) -> Task<tl::expected<std::unique_ptr<int>, const char*>> {
        if (!ok)
            co_return tl::make_unexpected("no value");
        co_return std::make_unique<int>(7);
    };
    const auto use = [&](bool ok) -> Task<tl::expected<int, std::string>> {
        KX_CO_TRY_ASSIGN(p, co_await make(ok));
        std::unique_ptr<int> owned = std::move(p);
        co_return *owned * 6;
    };
    Runtime rt({.workers = 2});
    EXPECT_EQ(block_on(rt, use(true)), 42);
    const tl::expected<int, std::string> refused = tl::make_unexpected("no value");
    EXPECT_EQ(block_on(rt, use(false)), refused);
}

} // namespace
} // namespace kx_datahub::rt
