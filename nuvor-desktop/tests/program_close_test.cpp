// The program itself, closed from the display as a window manager's close button does: with an
// active trade plan stored it hides its main window and keeps watching; with none it quits.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "spawn_program.hpp"
#include "testkit/patience.hpp"

// After every header of ours: the display's headers define macros such as None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;

// A window listed by the display can be gone by the time it is asked about (the program makes
// and drops windows of its own while it starts and ends): Xlib's default handler would end this
// process on that BadWindow. Asked about such a window, a call fails instead, and the scan goes on.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// The top-level windows of the display as the program's toolkit maps them (no window manager).
class TopWindows {
public:
    TopWindows() : display_(XOpenDisplay(nullptr)), previous_(XSetErrorHandler(ignore_x_error)) {}
    ~TopWindows() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
        XSetErrorHandler(previous_);
    }
    bool open() const { return display_ != nullptr; }

    // The viewable top-level window titled `title`, if there is one.
    std::optional<Window> viewable(const std::string& title) {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<Window> found;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count) == 0)
            return found;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                if (title == name)
                    found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    // Asks the window to close, as a window manager does.
    void request_close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    ::Display* display_;
    XErrorHandler previous_;
};

template <class F>
bool within_patience(F&& done) {
    const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Started {
    pid_t pid = -1;
    int status = 0;
    bool running() { return waitpid(pid, &status, WNOHANG) == 0; }
};

// A fresh data folder holding a store with `plans` (JSON texts), and the program started on it.
Started start_program(const std::string& name, const std::vector<std::string>& plans) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / name;
    fs::remove_all(home);
    const fs::path folder = home / "data" / "com.nuvor.desktop";
    fs::create_directories(folder);
    chmod((home / "data").c_str(), 0700);
    chmod(folder.c_str(), 0700);
    {
        auto store = kx_storage::SqliteStore::open_file(folder / "nuvor.sqlite");
        EXPECT_TRUE(store);
        for (const auto& text : plans) {
            auto plan = kx_model::json::from_text<kx_rules::TradePlan>(text);
            EXPECT_TRUE(plan) << text;
            EXPECT_TRUE((*store)->save_plan(*plan, std::nullopt, false));
        }
    }
    Started s;
    s.pid = nuvor_testing::spawn_program(NUVOR_PROGRAM, {{"HOME", home.string()},
                                                         {"XDG_DATA_HOME", (home / "data").string()},
                                                         {"XDG_CACHE_HOME", (home / "cache").string()}});
    EXPECT_GT(s.pid, 0);
    return s;
}

constexpr const char* kActivePlan =
    R"({"id":"p1","name":"Plan","enabled":true,"scope":{"symbol":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1h",)"
    R"("adjustment":"NONE"},"side":"LONG","evaluationMode":"ON_BAR_CLOSE","exitMode":"SAMPLED_PRICE",)"
    R"("triggerPolicy":{"repeat":"ONCE"},"logic":{"type":"GT","left":{"ref":"price:last"},"right":{"value":1e9},)"
    R"("toleranceAbs":0.0,"tolerancePct":0.0},"initialQty":1.0,"scaleIns":[],"stopLoss":{"value":1.0},)"
    R"("takeProfits":[],"sound":"default"})";

TEST(ProgramTest, ClosedWithAnActivePlanItHidesToTheTrayAndKeepsRunning) {
    TopWindows display;
    ASSERT_TRUE(display.open());
    Started program = start_program("program-close-active", {kActivePlan});
    std::optional<Window> main;
    ASSERT_TRUE(within_patience([&] { return (main = display.viewable("Nuvor")).has_value(); }));
    display.request_close(*main);
    EXPECT_TRUE(within_patience([&] { return !display.viewable("Nuvor") || !program.running(); }));
    EXPECT_TRUE(program.running()) << "the program ended with status " << program.status;
    EXPECT_FALSE(display.viewable("Nuvor"));
    kill(program.pid, SIGTERM);
    waitpid(program.pid, &program.status, 0);
}

TEST(ProgramTest, ClosedWithoutActivePlansItQuits) {
    TopWindows display;
    ASSERT_TRUE(display.open());
    Started program = start_program("program-close-idle", {});
    std::optional<Window> main;
    ASSERT_TRUE(within_patience([&] { return (main = display.viewable("Nuvor")).has_value(); }));
    display.request_close(*main);
    const bool ended = within_patience([&] { return !program.running(); });
    if (!ended) {
        kill(program.pid, SIGKILL);
        waitpid(program.pid, &program.status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(program.status));
}

} // namespace
} // namespace nuvor_desktop
