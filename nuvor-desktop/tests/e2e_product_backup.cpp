/*
 * Walks a backup from a running program into a second one started on an empty home folder, driving
 * both through scripts run in their pages. The first program's workspace and drawn anchors are
 * read before anything else, because the later comparisons are made against them. The file is then
 * exported through the dialog and checked, a dividend is added to the shared test service, and the
 * second program starts, leaves onboarding and imports the same text. Its workspace and drawings
 * are read by the same helpers and compared. Both programs' standard error is searched for the
 * secrets at the end.
 */
#include "e2e_product_backup.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace nuvor_desktop::e2e {

// Inside a namespace of their own: a unity batch may hold other helpers of the walks.
namespace backup_step {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;

constexpr const char* kMoutai = "CN:SSE:600519";

// The page helpers of the backup step: the hook as `h`, the active pane's bars as `buffer()` and
// `settings(action, dialog)`, a settings menu entry opened until its dialog is there.
std::string script(const std::string& body) {
    // The helpers and the body are joined into one script, so the body can await and return
    // directly. It must not declare `h`, `buffer` or `settings` again, since a second const of the
    // same name in one scope is a syntax error.
    return std::string(kPagePoll) + kPageFields +
           "const h = window.__NUVOR_TEST__;"
           "const buffer = () => $('.kx-pane.active .kx-pane-plot').__kxEngine.buffer;"
           "const settings = async (action, dialog) => { await click('.kx-settings-btn');"
           " await click(`.kx-settings-menu [data-action=\"${action}\"]`);"
           " return await until(() => $(dialog), 'no ' + dialog); };" +
           body;
}

// Runs a body with the step's page helpers and unwraps its `ok` value. A null result is recorded
// as a failure together with the raw reply, but the test goes on, so callers check the type before
// they use the value. For the same reason a body has to return something other than null.
json::Value run(Program& p, const std::string& body) {
    const std::string r = p.eval(script(body));
    const json::Value v = ok_of(r);
    EXPECT_FALSE(v.is_null()) << r;
    return v;
}

// Binary mode keeps the bytes as they are on disk, which matters because this text is both
// searched and handed to the second program. A file that cannot be opened reads as an empty
// string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout the interface keeps the open session in, written a while after each change of it:
// whether a backup holds it depends on when that last came, so the layouts compared leave it out.
constexpr const char* kSessionAutosave = "__session_autosave__";

// What a program's store holds of the workspace, as its commands list it: each section a list
// of the members that must come over (the layouts without the session's autosave), and what must
// stay behind (the number of push channels, the providers that hold a key).
json::Value workspace(Program& p) {
    // Lists are cut down to ids, names and a few contents, so that whole elements can be compared
    // between two programs. Drawings are asked for one symbol, and their anchors are represented
    // by time alone: prices are checked apart, in drawings_in_qfq. Channels are a plain count, not
    // a list, so section() does not serve for them.
    return run(
        p, fmt::format("const groups = await ipc('list_watchlist_groups', {{}});"
                       "const layouts = await ipc('list_workspace_layouts', {{}});"
                       "const plans = await ipc('list_trade_plans', {{}});"
                       "const journal = await ipc('list_journal_entries', {{limit: 500}});"
                       "const channels = await ipc('list_notification_channels', {{}});"
                       "const providers = await ipc('list_provider_statuses', {{}});"
                       "const drawings = await ipc('list_drawings', {{symbolId: '{}'}});"
                       "return {{watchlists: groups.map(g => [g.id, g.name, g.symbols]),"
                       " layouts: layouts.filter(l => l.id !== '{}').map(l => [l.id, l.name]),"
                       " plans: plans.map(r => [r.plan.id, r.plan.name, r.plan.scope.symbol]),"
                       " journal: journal.map(e => [e.id, e.planId, e.symbol, e.notes]),"
                       " drawings: drawings.map(d => [d.id, d.kind, d.anchors.map(a => a.utcMs)]),"
                       " channels: channels.length,"
                       " keyed: providers.filter(s => s.hasApiKey || s.savedEndpoints.some(e => e.hasApiKey))"
                       ".map(s => s.id)}}",
                       kMoutai, kSessionAutosave));
}

// Gives a list member of `w`, or a shared empty array when `w` is no object, the key is absent or
// its value is no array. Loops and sizes then need no null checks. The reference may point into
// `w`, so `w` has to outlive it.
const json::Array& section(const json::Value& w, const char* key) {
    static const json::Array none;
    const json::Value* v = w.is_object() ? w.find(key) : nullptr;
    return v && v->is_array() ? v->as_array() : none;
}

// Every element of `from`'s section is in `to`'s (the fresh program may hold its own as well).
void expect_carried(const json::Value& from, const json::Value& to, const char* key) {
    // Elements are matched whole: a watchlist that arrives with the same id but one symbol fewer
    // counts as not carried. Order plays no part, and an empty source section passes, which is why
    // the caller first asserts that there are drawings.
    const auto& have = section(to, key);
    for (const json::Value& item : section(from, key))
        EXPECT_NE(std::find(have.begin(), have.end(), item), have.end())
            << key << ": " << json::to_text(item) << " did not come over; the fresh folder holds "
            << json::to_text(to.find(key) ? *to.find(key) : json::Value());
}

// 600519 on 1d in QFQ with its stored drawings drawn: per drawing its kind and per anchor
// [time, on a bar, price over that bar's close, that close]. Waits until every anchor is on its
// bar's close, and gives what it read then or at the end of the patience.
json::Value drawings_in_qfq(Program& p) {
    // The count comes from the core and is compared with what the page has loaded, so the reading
    // below does not start on a partly loaded set of drawings.
    run(p, fmt::format("h.open('{0}', '1d'); h.setAdjustment('QFQ');"
                       "await h.waitFor('{0}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                       "const n = (await ipc('list_drawings', {{symbolId: '{0}'}})).length;"
                       "await until(() => h.drawings().ready && h.drawings().stored.length === n,"
                       " 'the drawings did not come'); return n",
                       kMoutai));
    // Each `d` is a kind followed by its anchors, and `a[2]` is the anchor's price divided by the
    // close: 1 means exactly on it, and a deviation of one millionth or more keeps the wait going.
    const std::string reading = p.eval(
        drawings_reading("r.length > 0 && r.every(d => d[1].every(a => a[1] && Math.abs(a[2] - 1) < 1e-6))"),
        kStepMs);
    const json::Value r = ok_of(reading);
    EXPECT_TRUE(r.is_array()) << reading;
    const json::Value closes =
        run(p, "return h.drawings().drawn.map(d => d.anchors.map(a => h.candle(a.utcMs)?.close ?? null))");
    // The two readings are joined only when both are lists of the same length. Otherwise the null
    // value returned here stops the caller at its is_array assertion.
    if (!r.is_array() || !closes.is_array() || closes.as_array().size() != r.as_array().size())
        return {};
    json::Array out;
    for (std::size_t d = 0; d < r.as_array().size(); ++d) {
        json::Array anchors;
        const auto& read = r.as_array()[d].as_array()[1].as_array();
        for (std::size_t a = 0; a < read.size(); ++a) {
            json::Array one = read[a].as_array();
            // The close becomes the fourth member: [t, true, 1.0] with a close of 1500 turns into
            // [t, true, 1.0, 1500]. The comparison after the import reads it as index 3.
            one.push_back(closes.as_array()[d].as_array()[a]);
            anchors.emplace_back(std::move(one));
        }
        out.emplace_back(json::Array{r.as_array()[d].as_array()[0], json::Value(std::move(anchors))});
    }
    return json::Value(std::move(out));
}

// Exports through the backup dialog: the saved file's path as the dialog reports it, the file
// found in the Downloads folder.
fs::path export_backup(const BackupStep& step) {
    const json::Value note =
        run(step.first, "await settings('backup', '.kx-backup-dialog');"
                        "await click('[data-action=\"backup-download\"]');"
                        "const note = await until(() => $('[data-result=\"export\"]'), 'not saved');"
                        "return note.textContent;");
    if (!note.is_string())
        return {};
    const fs::path downloads = step.first_home / "Downloads";
    // With the error code, a folder that cannot be opened gives an empty iteration instead of an
    // exception, and the failure below reports it.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads, ec)) {
        const std::string name = entry.path().filename().string();
        // Name and extension are not enough, as the folder may hold an earlier backup: the
        // dialog's note must contain the full path of this very file.
        if (name.rfind("nuvor-backup-", 0) == 0 && entry.path().extension() == ".json" &&
            note.as_string().find(entry.path().string()) != std::string::npos)
            return entry.path();
    }
    ADD_FAILURE() << "the dialog's note names no backup in " << downloads << ": " << note.as_string();
    return {};
}

void close_backup_dialog(Program& p) {
    // Waits until the dialog has left the page, so that the next step does not act on a page it
    // still covers.
    run(p, "$('.kx-backup-dialog [data-action=\"close\"]').click();"
           "return await until(() => !$('.kx-backup-dialog'), 'the dialog stays')");
}

} // namespace
} // namespace backup_step

namespace fs = std::filesystem;

// Prints the whole log first, so the test's output shows what the program wrote, then searches it
// for each secret as a plain substring. An empty secret would be found at position 0 and fail.
void expect_no_secret_in(const fs::path& file, const std::vector<std::string>& secrets) {
    const std::string text = backup_step::read_text(file);
    std::fprintf(stderr, "[e2e] standard error of the program (%s):\n%s", file.c_str(), text.c_str());
    for (const std::string& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << file;
}

// The assertions return from this function at the first failure, since later steps build on
// earlier ones: without a file there is nothing to import. Expectations let the walk go on and
// gather further differences.
void backup_to_a_fresh_folder(const BackupStep& step) {
    using namespace backup_step;
    const json::Value before = workspace(step.first);
    ASSERT_TRUE(before.is_object());
    ASSERT_FALSE(section(before, "drawings").empty()) << "no drawings on 600519 to carry";
    // Read before the dividend is announced: these closes are the old basis that the second
    // program's closes are measured against.
    const json::Value first_drawn = drawings_in_qfq(step.first);
    ASSERT_TRUE(first_drawn.is_array());

    fs::path file;
    {
        SCOPED_TRACE("the backup exported through the dialog, into the Downloads folder");
        file = export_backup(step);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(screenshot(step.first, step.shots / "12-backup-exported.png"));
        close_backup_dialog(step.first);
    }
    // Read once and used twice: the text checked below is the same text that is later given to the
    // fresh program.
    const std::string text = read_text(file);
    {
        SCOPED_TRACE("the file: the workspace, its interface preferences, no secret");
        const auto doc = json::parse(text);
        ASSERT_TRUE(doc && doc->is_object()) << file;
        EXPECT_EQ(json::to_text(*doc->find("version")), "1");
        ASSERT_TRUE(doc->find("secretsExcluded"));
        EXPECT_TRUE(doc->find("secretsExcluded")->as_bool());
        EXPECT_TRUE(doc->find("frontendPrefs")) << "the interface's preferences travel with it";
        const auto count = [&](const char* key) {
            const json::Value* v = doc->find(key);
            return v && v->is_array() ? v->as_array().size() : 0;
        };
        EXPECT_EQ(count("watchlists"), section(before, "watchlists").size());
        const json::Array& layouts = section(*doc, "workspaceLayouts");
        // The workspace listing leaves out the session's autosave, so it is left out of the file's
        // layouts too before the counts are compared.
        const auto carried = std::count_if(layouts.begin(), layouts.end(), [](const json::Value& l) {
            const json::Value* id = l.find("id");
            return !(id && id->is_string() && id->as_string() == kSessionAutosave);
        });
        EXPECT_EQ(static_cast<std::size_t>(carried), section(before, "layouts").size());
        EXPECT_EQ(count("plans"), section(before, "plans").size());
        EXPECT_EQ(count("journalEntries"), section(before, "journal").size());
        // At least, not equal: the listing holds the drawings of one symbol, while the file may
        // also hold those of others.
        EXPECT_GE(count("drawings"), section(before, "drawings").size());
        for (const std::string& secret : step.secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the backup";
    }

    // The service announces a dividend: 600519's forward-adjusted rows before it drop by it.
    step.world.add_cn_dividend(step.dividend);

    const fs::path fresh_stderr = step.fresh_home / "standard-error.log";
    // Uses the same service as the first program but its own home, and starts after the dividend
    // was added, so its candles come with the new basis.
    auto second =
        std::make_unique<Program>(NUVOR_E2E_PROGRAM, step.fresh_home, step.world.environment(), fresh_stderr);
    ASSERT_TRUE(second->wait_ready()) << "the fresh folder's interface did not come up";
    // Onboarding has to open and be closed first. That it opens also shows that this home starts
    // without a finished setup.
    run(*second, "await until(() => $('.kx-app')?.dataset.onboarding === 'open', 'no onboarding');"
                 "await click('[data-action=\"onboarding-connect\"]');"
                 "return await until(() => !$('.kx-onboarding'), 'onboarding stays')");
    {
        SCOPED_TRACE("the file chosen in the fresh folder's backup dialog and merged");
        // The page cannot be given a path, so a File is built from the text and placed in the
        // input through a DataTransfer. Setting `files` from a script fires no event, hence the
        // explicit change event. Text and name pass through to_text, which quotes and escapes them
        // into valid script literals.
        const json::Value restored =
            run(*second, fmt::format("await settings('backup', '.kx-backup-dialog');"
                                     "const input = $('[data-role=\"backup-file\"]');"
                                     "const dt = new DataTransfer(); dt.items.add(new File([{}], {},"
                                     " {{type: 'application/json'}}));"
                                     "input.files = dt.files;"
                                     " input.dispatchEvent(new Event('change', {{bubbles: true}}));"
                                     "await click('[data-action=\"backup-confirm\"]');"
                                     "return (await until(() => $('[data-result=\"import\"]'),"
                                     " 'not restored')).textContent",
                                     json::to_text(text), json::to_text(file.filename().string())));
        ASSERT_TRUE(restored.is_string());
        // The shell reloads the watchlists after the restore: each carried group has its tab.
        std::string tabs;
        // Builds one condition over all groups. For a single group "g1" the script reads `!!(true
        // && $('.kx-wl-tab[data-group="g1"]'))`, and with no groups it is just `!!(true )`, which
        // holds at once.
        for (const json::Value& g : section(before, "watchlists"))
            tabs += fmt::format("&& $('.kx-wl-tab[data-group=\"{}\"]')", g.as_array()[0].as_string());
        run(*second, "return await until(() => !!(true " + tabs + "), 'the carried groups have no tabs')");
        EXPECT_TRUE(screenshot(*second, step.shots / "13-fresh-folder-imported.png"));
        close_backup_dialog(*second);
    }
    {
        SCOPED_TRACE("watchlists, layouts, plans and journal came over; channels and keys stayed");
        const json::Value after = workspace(*second);
        ASSERT_TRUE(after.is_object());
        for (const char* key : {"watchlists", "layouts", "plans", "journal", "drawings"})
            expect_carried(before, after, key);
        EXPECT_EQ(after.find("channels")->as_number(), 0) << "a push channel came over";
        EXPECT_TRUE(section(after, "keyed").empty()) << json::to_text(after);
    }
    {
        SCOPED_TRACE("the drawings of 600519 on the same candles in QFQ, under the moved forward basis");
        const json::Value drawn = drawings_in_qfq(*second);
        ASSERT_TRUE(drawn.is_array());
        ASSERT_EQ(drawn.as_array().size(), first_drawn.as_array().size()) << json::to_text(drawn);
        // Cents to currency units, the unit of the closes: 250 cents become 2.5.
        const double moved = static_cast<double>(step.dividend.cents) / 100;
        for (std::size_t d = 0; d < drawn.as_array().size(); ++d) {
            // Both lists come from drawings_in_qfq, so index 0 is the kind and index 1 the
            // anchors. Drawings and anchors are paired by position, which is why the sizes are
            // asserted before indexing.
            const auto& shown = drawn.as_array()[d].as_array();
            const auto& was = first_drawn.as_array()[d].as_array();
            EXPECT_EQ(shown[0], was[0]) << "the drawings' order or kinds differ";
            ASSERT_EQ(shown[1].as_array().size(), was[1].as_array().size());
            for (std::size_t i = 0; i < shown[1].as_array().size(); ++i) {
                const auto& a = shown[1].as_array()[i].as_array();
                const auto& b = was[1].as_array()[i].as_array();
                SCOPED_TRACE(fmt::format("drawing {} anchor {}: {} was {}", d, i, json::to_text(shown[1]),
                                         json::to_text(was[1])));
                EXPECT_EQ(a[0], b[0]) << "another candle";
                EXPECT_TRUE(a[1].as_bool()) << "an anchor off the bars";
                // A ratio that is no number counts as 0 and so fails here.
                EXPECT_NEAR(a[2].is_number() ? a[2].as_number() : 0, 1.0, 1e-6) << "off the candle's close";
                // The candle's forward-adjusted close has moved by the dividend.
                ASSERT_TRUE(a[3].is_number() && b[3].is_number());
                // With a dividend of 2.5, a close of 1500 in the first program must read 1497.5
                // here. Together with the ratio of 1 above, this shows that the anchor's price
                // moved along with its candle. It holds for candles before the dividend, so the
                // anchors must lie there.
                EXPECT_NEAR(b[3].as_number() - a[3].as_number(), moved, 1e-6);
            }
        }
        EXPECT_TRUE(screenshot(*second, step.shots / "14-fresh-folder-drawings-qfq.png"));
    }
    const int status = second->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    // The program has ended and its object is gone before its log is read, so the search covers
    // output written during shutdown as well.
    second.reset();
    expect_no_secret_in(fresh_stderr, step.secrets);
    // The path is empty when the first program's standard error was not kept in a file. That
    // program is not ended here, so its log is searched as it stands at this point.
    if (!step.first_stderr.empty()) {
        for (const std::string& secret : step.secrets)
            EXPECT_EQ(read_text(step.first_stderr).find(secret), std::string::npos)
                << "a secret in the first program's standard error";
    }
}

} // namespace nuvor_desktop::e2e
