#include "kx_datahub/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kx_datahub {
namespace {
class SystemClock final : public Clock {
public:
    std::int64_t now_utc_ms() const override {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        if (d.count() < 0) {
            return 0;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    Instant now_steady() const override { return std::chrono::steady_clock::now(); }
    rt::Task<void> sleep_for(std::chrono::nanoseconds d) const override {
        rt::Executor ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex.inner());
        timer.expires_after(d);
        co_await timer.async_wait(rt::use_task);
    }
};
} // namespace

std::shared_ptr<const Clock> Clock::system() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}
} // namespace kx_datahub
