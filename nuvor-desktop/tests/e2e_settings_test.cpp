// End-to-end walk of the settings menu's own dialogs in the real program under Xvfb: the silent
// update check finds a release on a loopback release feed and the settings button shows it; a
// custom webhook channel is added and tested against a loopback receiver, which gets one POST
// with the bearer secret; a backup saved to Downloads is chosen again and merged back with the
// counts of the file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/push_channel_commands.hpp"
#include "testkit/http_server.hpp"

namespace nuvor_desktop::e2e_settings_test {
namespace {

namespace e2e = nuvor_desktop::e2e;
namespace fs = std::filesystem;
namespace json = kx_model::json;

// The screenshots of this suite share one folder. SetUp passes a dummy name here just to reach
// that folder through parent_path().
fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-settings" / name;
}

// Page helpers beside the shared ones: a settings menu entry opened until its dialog is there.
constexpr const char* kPageHelpers =
    "const settings = async (action, dialog) => { await click('.kx-settings-btn');"
    " await click(`.kx-settings-menu [data-action=\"${action}\"]`); await until(() => $(dialog), 'no ' + "
    "dialog); };";

// Program::eval wraps the text in an async function, so a body can use await and return at its top
// level. The helpers are declared inside that same function, which is why each body has to carry
// them again.
std::string script(const std::string& body) {
    return std::string(e2e::kPagePoll) + e2e::kPageFields + kPageHelpers + body;
}

// The latest release as GitHub's API answers it: a newer version with a download on the
// repository's release pages.
constexpr const char* kRelease =
    R"({"tag_name":"v9.9.0","name":"Nuvor 9.9.0","draft":false,"prerelease":false,
"body":"## Changes\n\n- Faster charts","published_at":"2026-12-01T10:00:00Z",
"html_url":"https://github.com/Ordwyn/Nuvor/releases/tag/v9.9.0",
"assets":[{"name":"Nuvor_9.9.0_amd64.AppImage","size":123456,
"browser_download_url":"https://github.com/Ordwyn/Nuvor/releases/download/v9.9.0/Nuvor_9.9.0_amd64.AppImage"}]})";

// Holds the scratch home and the two loopback servers. The program itself is a local of the test
// body, so it ends before the servers it talks to are destroyed.
class E2eSettings : public ::testing::Test {
protected:
    // Starts from an empty home, so nothing stored by an earlier run, such as an added channel,
    // can change what the dialogs list or what the backup counts.
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-settings-home";
        fs::remove_all(home_);
        fs::create_directories(home_ / "Downloads");
        // The desktop's own name for the Downloads folder, as a user's session has it.
        fs::create_directories(home_ / ".config");
        // $HOME is written literally and left for the reader of the file to expand. The temporary
        // stream closes at the end of this statement, so the file is complete before the program
        // starts. Program's constructor writes this file only when it is absent, so this one
        // stays.
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        fs::remove_all(shot("x").parent_path());
        fs::create_directories(shot("x").parent_path());
        // Exactly one path has a release. A request for another path gets a 404, so a wrong
        // address in the program shows up as a missing update dot.
        releases_.set_handler([](const testkit::RecordedRequest& req) {
            return req.target == "/repos/Ordwyn/Nuvor/releases/latest" ? testkit::HttpReply::json(kRelease)
                                                                       : testkit::HttpReply::json("{}", 404);
        });
        receiver_.set_default(testkit::HttpReply::json(R"({"ok":true})"));
    }

    // Starts the program and gets it past its first-run screens. The checks are EXPECT and not
    // ASSERT because gtest's ASSERT macros return without a value, which a function with a result
    // does not allow.
    std::unique_ptr<e2e::Program> start() {
        // With no source addresses given, the list holds just the test certificate file; the
        // release feed is added next.
        auto env = e2e::source_environment({});
        env.emplace_back("NUVOR_E2E_RELEASE_API", releases_.base_url());
        auto p = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, env);
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        // The patience macro is a string literal joined into the script by the compiler. Both
        // answers are fine: "passed" when there was an onboarding to walk through, "none" when
        // there was not.
        const std::string passed =
            p->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
        EXPECT_TRUE(passed == R"({"ok":"passed"})" || passed == R"({"ok":"none"})") << passed;
        return p;
    }

    fs::path home_;
    testkit::HttpServer releases_;
    testkit::HttpServer receiver_;
};

// The three blocks share one running program and depend on their order: the first two close their
// dialogs, so that the next settings call can click the button and menu again.
TEST_F(E2eSettings, UpdateOfferWebhookTestAndBackupRoundTrip) {
    auto program = start();
    ASSERT_TRUE(program->alive());
    // The texts below are the English ones: the settings menu's language switch says so.
    ASSERT_EQ(program->eval(script(e2e::kSwitchToEnglish)), R"({"ok":"en"})");

    {
        SCOPED_TRACE("the silent check after start offers the loopback release");
        // The dot is awaited before the menu is touched, so it must come from the check made at
        // startup. The button's title and the download label are read while the dialog is still
        // open, because closing it may remove them.
        const std::string r = program->eval(script(
            "await until(() => $('.kx-settings-btn .kx-update-dot[data-version=\"9.9.0\"]'), 'no dot');"
            "await settings('updates', '.kx-updates-dialog [data-action=\"download\"]');"
            "const out = [$('.kx-settings-btn').title, $('[data-action=\"download\"]').textContent];"
            "$('.kx-updates-dialog [data-action=\"close\"]').click();"
            "return out;"));
        // The size is the feed's 123456 bytes divided by 1024, which is 120.56 and shows as 120.6
        // KB. The x in the raw string delimiter is needed because the text itself contains a
        // parenthesis followed by a quote, which would end a plain raw string.
        EXPECT_EQ(r, R"x({"ok":["Settings (Update v9.9.0 available)",)x"
                     R"x("Download Update · Nuvor_9.9.0_amd64.AppImage (120.6 KB)"]})x");
        // One request in all, so opening the updates dialog must show the result already found and
        // not ask the feed again.
        EXPECT_EQ(releases_.request_count(), 1u);
    }

    {
        SCOPED_TRACE("a custom webhook channel tested: one POST with the bearer secret");
        const std::string url = receiver_.base_url() + "/nuvor-alert";
        // After the kind changes, the script waits for a URL field with the webhook placeholder,
        // so that it does not type into the field of the former kind. fmt fills the single pair of
        // braces with the receiver's address; another brace in this script would have to be
        // doubled.
        const std::string r = program->eval(script(fmt::format(
            "await settings('push', '.kx-push-dialog');"
            "put('[data-field=\"kind\"]', 'WEBHOOK');"
            "await until(() => $('[data-field=\"url\"]')?.placeholder.endsWith('/nuvor-alert'), 'no url "
            "field');"
            "put('[data-field=\"name\"]', 'Loopback');"
            "put('[data-field=\"url\"]', '{}');"
            "put('[data-field=\"secret\"]', 's3cret-e2e');"
            "await click('[data-action=\"push-add\"]');"
            "const row = await until(() => [...document.querySelectorAll('.kx-push-channels [data-channel]')]"
            ".find((e) => e.textContent.includes('Loopback')), 'not listed');"
            "const shown = row.textContent;"
            "row.querySelector('[data-action=\"push-test\"]').click();"
            "await until(() => $('[data-line=\"ok\"]')?.textContent.includes('Loopback'), 'no test line');"
            "return [shown.includes('s3cret'), document.body.innerHTML.includes('s3cret-e2e')];",
            url)));
        // The first flag looks for just the beginning of the secret in the channel's row, so a
        // shortened form would be caught too. The second looks for the whole secret in the page's
        // markup.
        EXPECT_EQ(r, R"({"ok":[false,false]})") << "the secret stays out of the page";
        EXPECT_TRUE(e2e::screenshot(shot("push.png")));
        // The page's test line and the receiver's record are separate events, so the record is
        // awaited as well. The size is then asserted before the first element is used.
        ASSERT_TRUE(receiver_.wait_for_requests(1));
        const auto requests = receiver_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/nuvor-alert");
        EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer s3cret-e2e");
        const auto body = json::parse(requests[0].body);
        ASSERT_TRUE(body) << requests[0].body;
        ASSERT_TRUE(body->find("title") && body->find("title")->is_string()) << requests[0].body;
        ASSERT_TRUE(body->find("body") && body->find("body")->is_string()) << requests[0].body;
        EXPECT_EQ(body->find("title")->as_string(), nuvor_desktop::kPushTestTitle);
        EXPECT_EQ(body->find("body")->as_string(), nuvor_desktop::kPushTestBody);
        // The key has to be there and hold null. A body that leaves "signal" out fails here,
        // before the pointer is used on the next line.
        ASSERT_TRUE(body->find("signal")) << requests[0].body;
        EXPECT_TRUE(body->find("signal")->is_null()) << requests[0].body;
        program->eval(script("$('.kx-push-dialog [data-action=\"close\"]').click(); return true;"));
    }

    {
        SCOPED_TRACE("a backup saved to Downloads, chosen again and merged back");
        const std::string saved =
            program->eval(script("await settings('backup', '.kx-backup-dialog');"
                                 "await click('[data-action=\"backup-download\"]');"
                                 "const note = await until(() => $('[data-result=\"export\"]'), 'not saved');"
                                 "return note.textContent;"));
        // The path is cut from the raw JSON answer: it starts after this prefix and ends at the
        // first " (" that follows the file name. This works for paths without characters that JSON
        // escapes and without " (" in a folder name.
        const std::string prefix = R"({"ok":"Saved to )";
        ASSERT_EQ(saved.rfind(prefix, 0), 0u) << saved;
        const std::string path = saved.substr(prefix.size(), saved.find(" (") - prefix.size());
        EXPECT_EQ(fs::path(path).parent_path(), home_ / "Downloads");
        EXPECT_EQ(fs::path(path).filename().string().rfind("nuvor-backup-", 0), 0u) << path;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto doc = json::parse(text);
        ASSERT_TRUE(doc) << path;
        ASSERT_TRUE(doc->find("version"));
        EXPECT_TRUE(doc->find("frontendPrefs")) << "the interface's preferences travel with it";
        // A missing key or a value that is not a list counts as 0, the number the dialog is
        // expected to show for it.
        auto count = [&](const char* key) {
            const json::Value* v = doc->find(key);
            return v && v->is_array() ? v->as_array().size() : 0;
        };
        // A script cannot set a file input to a path, so the saved text is wrapped in a File and
        // handed over through a DataTransfer, followed by the change event a real choice would
        // raise. json::to_text turns the backup into a quoted string that is valid inside the
        // script.
        const std::string restored = program->eval(script(
            fmt::format("const input = $('[data-role=\"backup-file\"]');"
                        "const dt = new DataTransfer(); dt.items.add(new File([{}], 'backup.json', {{type: "
                        "'application/json'}}));"
                        "input.files = dt.files; input.dispatchEvent(new Event('change', {{bubbles: true}}));"
                        "await click('[data-action=\"backup-confirm\"]');"
                        "const done = await until(() => $('[data-result=\"import\"]'), 'not restored');"
                        "return done.textContent;",
                        json::to_text(text))));
        // The expected sentence is built from the file just read, so it holds for whatever a fresh
        // home contains. Templates are the sum of two lists: 2 indicator and 1 drawing template
        // would read "3 templates".
        EXPECT_EQ(
            restored,
            fmt::format(R"({{"ok":"Restored: {} watchlists, {} drawings, {} plans, {} journal entries, )"
                        R"({} custom formulas, {} templates, {} layouts"}})",
                        count("watchlists"), count("drawings"), count("plans"), count("journalEntries"),
                        count("customIndicators"), count("indicatorTemplates") + count("drawingTemplates"),
                        count("workspaceLayouts")));
        EXPECT_TRUE(e2e::screenshot(shot("backup.png")));
    }

    // quit() gives the wait status, so 0 means that the program ended by itself with exit code 0
    // and did not have to be killed.
    EXPECT_EQ(program->quit(), 0);
}

} // namespace
} // namespace nuvor_desktop::e2e_settings_test
