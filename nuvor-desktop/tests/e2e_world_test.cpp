// The walk's US moment follows the program's own US calendar: the last regular session that it
// holds open, a few minutes before that session's close.

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "kx_math/session.hpp"

namespace nuvor_desktop::e2e {
namespace {

namespace chr = std::chrono;

std::int64_t new_york(const std::string& local) {
    std::istringstream in(local);
    date::local_seconds t;
    in >> date::parse("%F %T", t);
    const auto utc = date::locate_zone("America/New_York")->to_sys(t, date::choose::earliest);
    return chr::duration_cast<chr::milliseconds>(utc.time_since_epoch()).count();
}

TEST(E2eWorldUsMoment, IsTheLastSessionTheProgramsCalendarHoldsOpenBeforeItsClose) {
    struct Case {
        const char* now;
        const char* moment;
    };
    // The program's calendar has regular sessions on every weekday, 09:30 to 16:00 New York, and
    // knows no holidays and no early closes: Christmas on a Friday is a session to it.
    const Case cases[] = {
        {"2026-12-26 12:00:00", "2026-12-25 15:57:30"}, // Saturday after a Friday holiday
        {"2026-12-27 23:59:00", "2026-12-25 15:57:30"}, // Sunday night
        {"2026-12-28 08:00:00", "2026-12-25 15:57:30"}, // Monday before the open
        {"2026-12-28 09:36:00", "2026-12-25 15:57:30"}, // the session's first minutes
        {"2026-12-28 09:40:00", "2026-12-28 09:37:00"}, // open: three minutes ago
        {"2026-12-24 15:59:00", "2026-12-24 15:56:00"}, // just before the close
        {"2026-12-24 16:01:00", "2026-12-24 15:57:30"}, // just after it
        {"2026-03-09 10:00:00", "2026-03-09 09:57:00"}, // the Monday after the clocks moved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const std::int64_t moment = us_session_moment(new_york(c.now));
        EXPECT_EQ(moment, new_york(c.moment));
        EXPECT_EQ(kx_math::classify_session(kx_model::Market::Us, moment), kx_model::SessionKind::Regular);
    }
}

} // namespace
} // namespace nuvor_desktop::e2e
