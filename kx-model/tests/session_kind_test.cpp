/*
 * Checks the session kind enum against fixed tables: its numeric codes, its upper-case names, its
 * debug names and which kinds count as extended hours. Each row goes from kind to text and back,
 * so the two directions of the name lookup must agree.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "kx_model/session.hpp"

namespace {

using kx_model::SessionKind;

TEST(SessionKind, NamesCodesAndDebugText) {
    struct Case {
        SessionKind kind;
        int code;
        std::string_view name;
        std::string_view debug;
    };
    const Case cases[] = {
        {SessionKind::Overnight, 0, "OVERNIGHT", "Overnight"},
        {SessionKind::Pre, 1, "PRE", "Pre"},
        {SessionKind::Regular, 2, "REGULAR", "Regular"},
        {SessionKind::LunchBreak, 3, "LUNCH_BREAK", "LunchBreak"},
        {SessionKind::Post, 4, "POST", "Post"},
        {SessionKind::Continuous, 5, "CONTINUOUS", "Continuous"},
    };
    for (const Case& c : cases) {
        // Pins the number behind each kind, so reordering the enumerators fails here even if the
        // names still match.
        EXPECT_EQ(static_cast<int>(c.kind), c.code);
        EXPECT_EQ(kx_model::as_str(c.kind), c.name);
        EXPECT_EQ(kx_model::debug_name(c.kind), c.debug);
        EXPECT_EQ(fmt::format("{}", c.kind), c.name);
        EXPECT_EQ(kx_model::session_kind_from_name(c.name), c.kind);
    }
    EXPECT_EQ(kx_model::session_kind_from_name("LUNCH_BREAK"), SessionKind{3});
    // Lookup takes the whole name exactly: `OVERNIGHTS` starts with a valid name and still fails,
    // as do the empty string, other case and a trailing space.
    for (std::string_view bad : {"lunch_break", "Pre", "PRE ", "", "OVERNIGHTS"}) {
        EXPECT_FALSE(kx_model::session_kind_from_name(bad)) << bad;
    }
}

// Lists the kinds on both sides, since a lunch break and continuous trading are not regular hours
// by name and yet must not count as extended.
TEST(SessionKind, ExtendedHoursAreOvernightPreAndPost) {
    EXPECT_TRUE(kx_model::is_extended_hours(SessionKind::Overnight));
    EXPECT_TRUE(kx_model::is_extended_hours(SessionKind::Pre));
    EXPECT_TRUE(kx_model::is_extended_hours(SessionKind::Post));
    EXPECT_FALSE(kx_model::is_extended_hours(SessionKind::Regular));
    EXPECT_FALSE(kx_model::is_extended_hours(SessionKind::LunchBreak));
    EXPECT_FALSE(kx_model::is_extended_hours(SessionKind::Continuous));
}

} // namespace
