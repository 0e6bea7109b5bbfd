// The plan monitor killed mid-work and started again on the same database file and feed: in its
// signal commit before the COMMIT, right after it, and at random commits. Whatever the point,
// every signal the feed calls for is stored once, replayed ones are flagged and announced by
// their batch, and a plan's stored state always agrees with its signal rows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "../testing/plan_crash_feed.hpp"
#include "plan_monitor_support.hpp"
#include "spawn_program.hpp"

namespace nuvor_desktop {
namespace {

namespace crash = plan_crash;
using kx_storage::HistoryItem;

// One announcement as the program printed it: "<id>:<plan>:<bar time>:<recovered>".
struct Announced {
    std::int64_t id = 0;
    bool recovered = false;
};

Announced parse_announced(const std::string& text) {
    Announced a;
    std::istringstream in(text);
    std::string part;
    std::getline(in, part, ':');
    a.id = std::stoll(part);
    std::getline(in, part, ':'); // plan
    std::getline(in, part, ':'); // bar time
    std::getline(in, part, ':');
    a.recovered = part == "1";
    return a;
}

// The program under test: its standard input and output on pipes.
class CrashProgram {
public:
    CrashProgram(const std::filesystem::path& db, int at, const std::string& pause) {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = nuvor_testing::spawn_program(NUVOR_PLAN_CRASH_PROGRAM,
                                            {{"NUVOR_CRASH_DB", db.string()},
                                             {"NUVOR_CRASH_AT", std::to_string(at)},
                                             {"NUVOR_CRASH_PAUSE", pause}},
                                            {{in[0], 0}, {out[1], 1}});
        EXPECT_GT(pid_, 0);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~CrashProgram() {
        kill_now();
        close(to_);
        close(from_);
    }

    void send_bar(int i) {
        const std::string line = "bar " + std::to_string(i) + "\n";
        ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Takes what the program printed within `ms`; false once its output ended.
    bool read_for(int ms) {
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }
    bool said(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // SIGKILL, then everything it printed before.
    void kill_now() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_for(1000)) {
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

class PlanCrash : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < crash::kPlans; ++i) {
            auto saved = store->save_plan(plantest::plan({.id = crash::plan_id(i),
                                                          .symbol = "CRYPTO:BINANCE:BTCUSDT",
                                                          .entry = crash::entry_of(i)}),
                                          std::nullopt, false);
            ASSERT_TRUE(saved) << saved.error().message();
        }
    }

    std::vector<kx_storage::PlanRecord> plans() {
        auto all = store->plans();
        EXPECT_TRUE(all) << all.error().message();
        return all.value_or(std::vector<kx_storage::PlanRecord>{});
    }
    std::vector<HistoryItem> rows() {
        auto items = store->signal_history(std::nullopt, 500);
        EXPECT_TRUE(items) << items.error().message();
        return items.value_or(std::vector<HistoryItem>{});
    }
    bool evaluated_up_to(int bar) {
        for (const auto& r : plans())
            if (!r.evaluated_bar || *r.evaluated_bar < crash::bar_time(bar))
                return false;
        return true;
    }

    // A plan's stored state agrees with its signal rows: it manages its position exactly when its
    // entry is stored, and no entry is stored twice.
    void expect_checkpoint_agrees(const std::string& when) {
        std::map<std::string, int> entries;
        for (const auto& item : rows())
            ++entries[item.signal.plan_id];
        for (const auto& r : plans()) {
            const int n = entries[r.plan.id];
            EXPECT_LE(n, 1) << r.plan.id << " " << when;
            EXPECT_EQ(r.state.stage == kx_rules::Stage::Managing, n == 1) << r.plan.id << " " << when;
            EXPECT_EQ(r.state.open_qty, n == 1 ? 1.0 : 0.0) << r.plan.id << " " << when;
        }
    }

    // Plays the feed from wherever the file stands, starting the program with the pauses `next`
    // gives (one per start) and killing it at each; the bar it was at when it paused has closed,
    // so the next start has it as history. With `settle`, the first start plays that many bars
    // without a pause and is killed between two bars once their marks are stored.
    void play(const std::function<std::string(int at)>& next, int settle = 0) {
        int at = 0;
        bool done = false;
        while (!done) {
            const bool settling = starts_ == 0 && settle > 0;
            const std::string pause = settling ? std::string("none") : next(at);
            CrashProgram program(db, at, pause);
            ++starts_;
            bool paused = false;
            const auto wait_for = [&](const std::function<bool()>& state) {
                const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
                while (!state()) {
                    if (!program.read_for(5))
                        return false;
                    if (program.said("paused")) {
                        paused = true;
                        return true;
                    }
                    if (std::chrono::steady_clock::now() > until)
                        return false;
                }
                return true;
            };
            ASSERT_TRUE(wait_for([&] { return program.said("ready"); })) << "start at " << at;
            const bool started = !paused;
            for (; !paused && at < crash::kBars; ++at) {
                if (settling && at == settle) {
                    paused = true; // stopped between two bars: no bar is under way
                    break;
                }
                program.send_bar(at);
                const int bar = at;
                ASSERT_TRUE(wait_for([&] { return evaluated_up_to(bar); })) << "bar " << at << " " << pause;
                if (paused)
                    break;
            }
            if (settling) {
                ++kills_;
            } else if (paused) {
                if (started)
                    ++at; // the bar it stopped in has closed meanwhile
                ++kills_;
                if (pause.starts_with("after"))
                    ++kills_after_commit_;
            }
            std::cout << "start " << starts_ << " (" << pause << ")" << (paused ? " killed" : " played on")
                      << ", next bar " << at << "\n";
            if (std::getenv("NUVOR_CRASH_TRACE")) {
                for (const auto& r : plans())
                    std::cout << "  " << r.plan.id << " rev " << r.revision << " stage "
                              << static_cast<int>(r.state.stage) << " bar "
                              << (r.evaluated_bar.value_or(0) - crash::kFirstBar) / crash::kMinute << "\n";
                for (const auto& line : program.lines())
                    std::cout << "  > " << line << "\n";
            }
            done = !paused && at >= crash::kBars;
            program.kill_now();
            for (const auto& line : program.lines())
                printed_.push_back(line);
            expect_checkpoint_agrees("after the kill of start " + std::to_string(starts_) + " (" + pause +
                                     ")");
        }
    }

    // Every entry the feed calls for is stored once, at its bar; each announced once at most, by
    // the announcement its flag calls for; only a kill right after a commit loses one.
    void expect_every_signal_once() {
        std::map<std::int64_t, int> live;
        std::map<std::int64_t, int> replayed;
        for (const auto& line : printed_) {
            if (line.starts_with("plan-signal ")) {
                ++live[parse_announced(line.substr(12)).id];
            } else if (line.starts_with("plan-history-recovered ")) {
                std::istringstream items(line.substr(23));
                std::string item;
                while (std::getline(items, item, ','))
                    ++replayed[parse_announced(item).id];
            }
        }
        const auto stored = rows();
        // (plan, kind, leg, bar time)
        using Key = std::tuple<std::string, kx_rules::SignalKind, std::optional<std::string>, std::int64_t>;
        std::set<Key> expected;
        for (int i = 0; i < crash::kPlans; ++i)
            expected.emplace(crash::plan_id(i), kx_rules::SignalKind::Entry, "E1",
                             crash::bar_time(crash::kQuietBefore + i));
        std::set<Key> got;
        int unannounced = 0;
        for (const auto& item : stored) {
            const auto& sig = item.signal;
            EXPECT_TRUE(got.emplace(sig.plan_id, sig.kind, sig.leg_id, sig.bar_time).second)
                << "stored twice: " << sig.plan_id << " at " << sig.bar_time;
            auto& right = item.signal.recovered ? replayed : live;
            auto& wrong = item.signal.recovered ? live : replayed;
            EXPECT_EQ(wrong[item.id], 0) << "announced the other way: " << item.id;
            EXPECT_LE(right[item.id], 1) << "announced twice: " << item.id;
            unannounced += right[item.id] == 0 ? 1 : 0;
        }
        EXPECT_EQ(got, expected);
        EXPECT_LE(unannounced, kills_after_commit_);
        for (const auto& r : plans()) {
            EXPECT_EQ(r.state.stage, kx_rules::Stage::Managing) << r.plan.id;
            EXPECT_GE(r.evaluated_bar.value_or(0), crash::bar_time(crash::kQuietBefore)) << r.plan.id;
        }
    }

    std::optional<HistoryItem> stored_at(int bar) {
        for (auto& item : rows())
            if (item.signal.bar_time == crash::bar_time(bar))
                return item;
        return std::nullopt;
    }

    testkit::TempDir dir;
    std::filesystem::path db = dir / "nuvor.sqlite";
    std::shared_ptr<kx_storage::SqliteStore> store = *kx_storage::SqliteStore::open_file(db);
    std::vector<std::string> printed_;
    int starts_ = 0;
    int kills_ = 0;
    int kills_after_commit_ = 0;
};

// The third signal's commit is stopped before its COMMIT: nothing of it is stored, and the next
// start replays its bar, stores it once flagged as recovered and announces it with its batch.
TEST_F(PlanCrash, KilledBeforeTheSignalsCommitTheBarIsReplayedAndItsSignalStoredOnce) {
    int start = 0;
    play([&](int) { return start++ == 0 ? std::string("before:signal:3") : std::string("none"); });
    EXPECT_EQ(kills_, 1);
    expect_every_signal_once();
    const auto third = stored_at(crash::kQuietBefore + 2);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->signal.recovered);
    const auto announced = std::count_if(printed_.begin(), printed_.end(), [&](const std::string& l) {
        return l.starts_with("plan-history-recovered ") &&
               l.find(std::to_string(third->id) + ":") != std::string::npos;
    });
    EXPECT_EQ(announced, 1);
}

// Killed right after the third signal's COMMIT: the signal stays, unannounced, and the replay of
// its bar does not store it again.
TEST_F(PlanCrash, KilledRightAfterTheSignalsCommitTheSignalIsNotStoredAgain) {
    int start = 0;
    play([&](int) { return start++ == 0 ? std::string("after:signal:3") : std::string("none"); });
    EXPECT_EQ(kills_, 1);
    expect_every_signal_once();
    const auto third = stored_at(crash::kQuietBefore + 2);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->signal.recovered);
}

// Kills at random commits of any kind (plan commits, evaluation marks, heartbeats, the hub's bar
// cache), before or after the COMMIT, over several plays of the feed. A plan that has never
// stored an evaluation mark is armed anew at the clock by every start, so the bars that closed
// while no program ran are not its to evaluate: the kills begin once the first feed bar's marks
// are stored, and from then on every start arms the plans at their stored bar.
TEST_F(PlanCrash, KilledAtRandomCommitsEverySignalIsStoredOnce) {
    std::uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("NUVOR_CRASH_SEED"))
        seed = static_cast<std::uint32_t>(std::stoul(fixed));
    std::cout << "crash seed " << seed << " (NUVOR_CRASH_SEED repeats it)\n";
    RecordProperty("crash_seed", std::to_string(seed));
    std::mt19937 random(seed);
    int kills_left = 10;
    // Bars the hub missed are replayed once the next live bar arrives: the quiet bars at the end
    // play without kills, so that the last start has bars to play after a kill.
    play(
        [&](int at) {
            if (kills_left == 0 || at >= crash::kBars - crash::kQuietAfter)
                return std::string("none");
            --kills_left;
            const bool after = std::uniform_int_distribution<int>(0, 1)(random) == 1;
            const int nth = std::uniform_int_distribution<int>(1, 40)(random);
            return std::string(after ? "after" : "before") + ":any:" + std::to_string(nth);
        },
        1);
    expect_every_signal_once();
}

} // namespace
} // namespace nuvor_desktop
